// WebKitGTK: webkit_web_view_evaluate_javascript on the page's main world.
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "app/page_script.h"

namespace ardimon {

void evaluate_in_page(wxWebView& view, const std::string& script) {
  auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
  webkit_web_view_evaluate_javascript(web_view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ardimon
