// WxShell: the desktop window. One frame (window name "main", title
// "Ардимон", 1000 × 800 the first time, then the size and place it was left
// at, always inside the screen's work area; app/window_geometry.h) holding a
// web view that shows the embedded interface
// from the app's own URL scheme; the page talks to the backend through the
// injected bridge (app/page_bridge.h).
//
// The web view may show nothing but the app's own pages: every navigation to
// another address and every request for a new window is refused, and bridge
// calls are accepted only while the app's own page is shown.
//
// Thread contract: construct, open_window() and run() on the main thread
// after wxEntryStart(); post() and the event sink from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <wx/timer.h>

#include "app/shell.h"

class wxFrame;
class wxWebView;
class wxWebViewEvent;

namespace ardimon {

class WxShell final : public Shell {
 public:
  WxShell() = default;
  ~WxShell() override;

  // `geometry_file`, when known, keeps the window's size and place between
  // runs.
  std::expected<void, std::string> open_window(std::optional<std::filesystem::path> geometry_file);

  // Runs the wx event loop until the window is closed; returns 0.
  int run() override;
  void post(std::function<void()> task) override;

 protected:
  std::function<std::optional<std::filesystem::path>()> model_file_chooser() override;
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  void on_script_message(wxWebViewEvent& event);
  void run_page_script(const std::string& script);
  void place_frame();
  void save_geometry();

  wxFrame* frame_ = nullptr;
  wxWebView* view_ = nullptr;
  std::optional<std::filesystem::path> geometry_file_;
  // A move or resize is saved once it has settled, not at every step.
  wxTimer save_timer_;
};

}  // namespace ardimon
