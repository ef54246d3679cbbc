// WKWebView: evaluateJavaScript on the page's main world.
#import <WebKit/WebKit.h>
#include <wx/webview.h>

#include "app/page_script.h"

namespace ardimon {

void evaluate_in_page(wxWebView& view, const std::string& script) {
  auto* web_view = (__bridge WKWebView*)view.GetNativeBackend();
  NSString* code = [[NSString alloc] initWithBytes:script.data()
                                            length:script.size()
                                          encoding:NSUTF8StringEncoding];
  [web_view evaluateJavaScript:code completionHandler:nil];
}

}  // namespace ardimon
