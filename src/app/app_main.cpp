// ardimon: the desktop application. No options; the data directory is the
// user's per-application data directory.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <iostream>

#include "app/setup.h"
#include "app/shell_wx.h"
#include "base/env.h"
#include "inference/runtime.h"
#include "models/http_client.h"

namespace ardimon {
namespace {

int fatal(const std::string& reason) {
  std::cerr << "ardimon: start-up failed: " << reason << '\n';
  return 1;
}

int run_window() {
  std::unique_ptr<Env> env = make_system_env(gpu_takes_layers());
  auto lock = lock_data_folder(*env);
  if (!lock) {
    std::cerr << "ardimon: another copy is running: " << lock.error().detail << '\n';
    wxMessageBox(wxString::FromUTF8("Ардимон уже открыт в другом окне. Перейдите к нему: две "
                                    "копии не могут вести одни и те же беседы."),
                 wxString::FromUTF8("Ардимон"), wxOK | wxICON_INFORMATION);
    return 1;
  }
  WxShell shell;
  auto backend = run_setup(SetupOptions{std::move(env)}, shell.event_sink());
  if (!backend) return fatal(backend.error());
  shell.manage(std::move(*backend));
  if (auto opened = shell.open_window(); !opened) return fatal(opened.error());
  return shell.run();
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  ardimon::init_http();
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) return ardimon::fatal("the window system could not be started");
  int status = ardimon::run_window();
  wxEntryCleanup();
  return status;
}
