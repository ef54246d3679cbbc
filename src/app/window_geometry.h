// Where the window opens and how big: the size and position it had last
// time (kept in "window.json" in the data directory), fitted into the
// screen's work area, which may be smaller than the window once was; the
// first time 1000 × 800, centred. The window never gets smaller than
// kWindowMinimum, nor than the work area allows.
//
// Thread contract: plain functions; the file is read and written on the
// main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ardimon {

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

inline constexpr WindowSize kWindowDefault{1000, 800};
// Narrow enough for half of a small screen; the page folds its layout there.
inline constexpr WindowSize kWindowMinimum{480, 420};

// The rectangle to open with: `saved` (or the default size, centred) made
// to fit `work_area` — no bigger than it, moved inside it when it would
// hang over an edge, centred when nothing was saved.
WindowRect fit_window(const std::optional<WindowRect>& saved, const WindowRect& work_area);

// The minimum size within `work_area`.
WindowSize window_minimum(const WindowRect& work_area);

// The saved rectangle; nothing when the file is missing, unreadable or not
// four integers of a sensible size.
std::optional<WindowRect> read_window_rect(const std::filesystem::path& file);

// Saves `rect` in place of the file's earlier contents.
std::expected<void, std::string> write_window_rect(const std::filesystem::path& file,
                                                   const WindowRect& rect);

}  // namespace ardimon
