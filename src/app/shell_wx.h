// WxShell: the desktop window. One frame (window name "main", title
// "Ардимон", 1000 × 800) holding a web view that shows the embedded interface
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
#include <functional>
#include <string>

#include "app/shell.h"

class wxFrame;
class wxWebView;
class wxWebViewEvent;

namespace ardimon {

class WxShell final : public Shell {
 public:
  WxShell() = default;
  ~WxShell() override;

  std::expected<void, std::string> open_window();

  // Runs the wx event loop until the window is closed; returns 0.
  int run() override;
  void post(std::function<void()> task) override;

 protected:
  std::function<std::optional<std::filesystem::path>()> model_file_chooser() override;
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  void on_script_message(wxWebViewEvent& event);
  void run_page_script(const std::string& script);

  wxFrame* frame_ = nullptr;
  wxWebView* view_ = nullptr;
};

}  // namespace ardimon
