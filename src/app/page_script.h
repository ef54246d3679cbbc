// evaluate_in_page: runs a script of the app's own in the window's page.
//
// wxWebView's RunScript wraps the code in eval(), which the page's strict
// Content-Security-Policy refuses, so replies and events go through the
// native web view's own evaluation, which the policy does not govern.
//
// Thread contract: main (UI) thread only.
#pragma once

#include <string>

class wxWebView;

namespace ardimon {

// Starts the script and returns at once; its result is not awaited.
void evaluate_in_page(wxWebView& view, const std::string& script);

}  // namespace ardimon
