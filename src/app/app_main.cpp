// ardimon: the desktop application. Without arguments it opens the window;
// --help and --version print in Russian and exit. The data directory is the
// user's per-application data directory.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/setup.h"
#include "app/shell_wx.h"
#include "base/build_config.h"
#include "base/env.h"
#include "inference/runtime.h"
#include "models/http_client.h"

namespace ardimon {
namespace {

int fatal(const std::string& reason) {
  std::cerr << "ardimon: start-up failed: " << reason << '\n';
  return 1;
}

std::string data_dir_text() {
  auto dir = make_system_env(false)->data_dir();
  return dir ? dir->string() : "не определена (" + dir.error() + ")";
}

void print_help() {
  std::cout << "Ардимон — помощник с ответами о правах потребителей, налогах, госуслугах\n"
               "и личных финансах. Работает на этом компьютере: вопросы никуда\n"
               "не отправляются.\n\n"
               "Запуск: ardimon [--help | --version]\n"
               "Без параметров открывает окно программы.\n\n"
               "  --help     показать эту справку\n"
               "  --version  показать версию программы\n\n"
               "Разговоры, настройки и скачанные модели хранятся в папке\n"
            << data_dir_text() << "\n";
}

// A window system that cannot be reached is told in one line with what to
// do; wx's own English complaint is kept off the terminal.
int display_unavailable() {
  const char* display = std::getenv("DISPLAY");
  std::cerr << "Ардимон: не удалось открыть окно, потому что нет доступа к графическому экрану "
               "(DISPLAY="
            << (display && *display ? display : "не задан")
            << "). Запустите Ардимон из графического сеанса рабочего стола.\n";
  return 1;
}

int run_window() {
  std::unique_ptr<Env> env = make_system_env(gpu_takes_layers());
  auto lock = lock_data_folder(*env);
  if (!lock) {
    std::cerr << "ardimon: the data folder cannot be locked: " << lock.error().detail << '\n';
    wxMessageDialog dialog(
        nullptr, wxString::FromUTF8(data_folder_lock_text(lock.error())),
        wxString::FromUTF8("Ардимон"),
        wxOK | (lock.error().held_by_another_copy ? wxICON_INFORMATION : wxICON_ERROR));
    if (!lock.error().held_by_another_copy) {
      dialog.SetExtendedMessage(wxString::FromUTF8("Подробнее: " + lock.error().detail));
    }
    dialog.ShowModal();
    return 1;
  }
  WxShell shell;
  auto backend = run_setup(SetupOptions{std::move(env)}, shell.event_sink());
  if (!backend) return fatal(backend.error());
  shell.manage(std::move(*backend));
  if (auto opened = shell.open_window(); !opened) return fatal(opened.error());
  return shell.run();
}

int start(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "Ардимон " << kAppVersion << '\n';
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    print_help();
    return 0;
  }
  if (argc > 1) {
    std::cerr << "Ардимон: неизвестный параметр «" << argv[1]
              << "». Список параметров: ardimon --help\n";
    return 2;
  }
  init_http();
  wxApp::SetInstance(new wxApp());
  wxLog::EnableLogging(false);
  const bool started = wxEntryStart(argc, argv);
  wxLog::EnableLogging(true);
  if (!started) return display_unavailable();
  const int status = run_window();
  wxEntryCleanup();
  return status;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) { return ardimon::start(argc, argv); }
