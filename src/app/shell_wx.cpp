#include "app/shell_wx.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/webview.h>

#include "app/page_bridge.h"
#include "app/page_script.h"
#include "app/window_geometry.h"
#include "ui/assets.h"

namespace ardimon {
namespace {

constexpr const char* kScheme = "ardimon";
constexpr std::string_view kAppOrigin = "ardimon://app/";
constexpr const char* kStartUrl = "ardimon://app/index.html";

bool is_app_url(const wxString& url) { return url.utf8_string().starts_with(kAppOrigin); }

constexpr int kSaveDelayMs = 500;

WindowRect rect_of(const wxRect& rect) {
  return {rect.GetX(), rect.GetY(), rect.GetWidth(), rect.GetHeight()};
}

// The work area of the screen the saved window was on (its centre's), else
// of the primary screen.
wxRect work_area_for(const std::optional<WindowRect>& saved) {
  int index = 0;
  if (saved) {
    const int found =
        wxDisplay::GetFromPoint(wxPoint(saved->x + saved->width / 2, saved->y + saved->height / 2));
    if (found != wxNOT_FOUND) index = found;
  }
  return wxDisplay(static_cast<unsigned>(index)).GetClientArea();
}

// Serves the compiled-in interface files under ardimon://app/; nothing is
// read from disk.
class AssetHandler final : public wxWebViewHandler {
 public:
  AssetHandler() : wxWebViewHandler(kScheme) {}

  wxFSFile* GetFile(const wxString& uri) override {
    std::string url = uri.utf8_string();
    if (!url.starts_with(kAppOrigin)) return nullptr;
    std::string_view path = std::string_view(url).substr(kAppOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    const UiAsset* asset = find_ui_asset(path.empty() ? "index.html" : path);
    if (!asset) return nullptr;
    // The web view wants the bare type; the charset parameter is left out.
    std::string_view mime = asset->mime.substr(0, asset->mime.find(';'));
    return new wxFSFile(new wxMemoryInputStream(asset->bytes.data(), asset->bytes.size()), uri,
                        wxString::FromUTF8(mime.data(), mime.size()), wxString(),
                        wxDateTime::Now());
  }
};

}  // namespace

WxShell::~WxShell() { detach(); }

void WxShell::place_frame() {
  const std::optional<WindowRect> saved =
      geometry_file_ ? read_window_rect(*geometry_file_) : std::nullopt;
  const WindowRect area = rect_of(work_area_for(saved));
  const WindowRect rect = fit_window(saved, area);
  const WindowSize least = window_minimum(area);
  frame_->SetMinSize(wxSize(least.width, least.height));
  frame_->SetSize(rect.x, rect.y, rect.width, rect.height);
}

// A maximised or minimised window is not a size to open with next time.
void WxShell::save_geometry() {
  if (!frame_ || !geometry_file_ || frame_->IsMaximized() || frame_->IsIconized()) return;
  // A place that cannot be saved is only forgotten: the window works on.
  (void)write_window_rect(*geometry_file_, rect_of(frame_->GetRect()));
}

std::expected<void, std::string> WxShell::open_window(
    std::optional<std::filesystem::path> geometry_file) {
  geometry_file_ = std::move(geometry_file);
  frame_ = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8("Ардимон"), wxDefaultPosition,
                       wxSize(kWindowDefault.width, kWindowDefault.height), wxDEFAULT_FRAME_STYLE,
                       "main");
  place_frame();
  save_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { save_geometry(); });
  const auto settle = [this](wxEvent& event) {
    save_timer_.StartOnce(kSaveDelayMs);
    event.Skip();
  };
  frame_->Bind(wxEVT_SIZE, settle);
  frame_->Bind(wxEVT_MOVE, settle);
  frame_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    save_timer_.Stop();
    save_geometry();
    // Replies still on their way must not reach a web view that is gone.
    view_ = nullptr;
    frame_ = nullptr;
    event.Skip();
  });

  wxSharedPtr<wxWebViewHandler> assets(new AssetHandler());
  view_ = wxWebView::New();
#ifdef __WXOSX__
  // WKWebView takes its URL schemes only before it is created.
  view_->RegisterHandler(assets);
#endif
  if (!view_->Create(frame_, wxID_ANY, wxWebViewDefaultURLStr)) {
    return std::unexpected(std::string("the web view could not be created"));
  }
#ifndef __WXOSX__
  view_->RegisterHandler(assets);
#endif
  if (!view_->AddScriptMessageHandler(std::string(kBridgeHandlerName))) {
    return std::unexpected(std::string("the web view refused the bridge's message handler"));
  }
  if (!view_->AddUserScript(wxString::FromUTF8(bridge_script().data(), bridge_script().size()),
                            wxWEBVIEW_INJECT_AT_DOCUMENT_START)) {
    return std::unexpected(std::string("the web view refused the bridge script"));
  }

  view_->Bind(wxEVT_WEBVIEW_NAVIGATING, [](wxWebViewEvent& event) {
    if (!is_app_url(event.GetURL())) event.Veto();
  });
  view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& event) { event.Veto(); });
  view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
              [this](wxWebViewEvent& event) { on_script_message(event); });

  view_->LoadURL(kStartUrl);
  frame_->Show();
  return {};
}

int WxShell::run() {
  wxTheApp->OnRun();
  return 0;
}

void WxShell::post(std::function<void()> task) { wxTheApp->CallAfter(std::move(task)); }

void WxShell::on_script_message(wxWebViewEvent& event) {
  // Only the app's own page may call commands.
  if (!view_ || !is_app_url(view_->GetCurrentURL())) return;
  auto call = parse_bridge_call(event.GetString().utf8_string());
  if (!call) {
    if (call.error().reply_id) {
      run_page_script(reply_script(*call.error().reply_id, std::unexpected(call.error().text)));
    }
    return;
  }
  std::uint64_t id = call->id;
  invoke(std::move(call->name), std::move(call->args),
         [this, post = safe_post(), id](CommandResult reply) {
           post([this, id, reply = std::move(reply)] { run_page_script(reply_script(id, reply)); });
         });
}

void WxShell::run_page_script(const std::string& script) {
  if (!view_) return;
  evaluate_in_page(*view_, script);
}

std::function<std::optional<std::filesystem::path>()> WxShell::model_file_chooser() {
  return [this]() -> std::optional<std::filesystem::path> {
    wxFileDialog dialog(frame_, wxString::FromUTF8("Выберите файл модели"), wxEmptyString,
                        wxEmptyString, wxString::FromUTF8("Модели GGUF (*.gguf)|*.gguf"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return std::filesystem::path(dialog.GetPath().utf8_string());
  };
}

void WxShell::deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
  post([this, script = event_script(name, payload)] { run_page_script(script); });
}

}  // namespace ardimon
