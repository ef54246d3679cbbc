// ardimon-devserver: the backend with the interface served over HTTP on
// 127.0.0.1, for working on the interface in a browser.
//
//   ardimon-devserver [--port N] [--model-server URL] [--ca-file FILE]
//                     [--today YYYY-MM-DD]
//
// --today fixes the day the backend takes for today, so that the interface
// can be seen (and tested) on a day when reference sections are out of date.
//
// Prints the address to open (with its access token) as one line once it is
// ready, and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/devserver_shell.h"
#include "app/setup.h"
#include "base/env.h"
#include "inference/runtime.h"
#include "models/http_client.h"

namespace ardimon {
namespace {

struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> model_server;
  std::optional<std::filesystem::path> ca_file;
  std::optional<CalendarDate> today;
};

// The machine's facts with a fixed today.
class DatedEnv final : public Env {
 public:
  DatedEnv(std::unique_ptr<Env> machine, CalendarDate today)
      : machine_(std::move(machine)), today_(today) {}
  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return machine_->data_dir();
  }
  std::optional<std::filesystem::path> resource_dir() const override {
    return machine_->resource_dir();
  }
  std::optional<std::filesystem::path> executable_dir() const override {
    return machine_->executable_dir();
  }
  std::optional<std::uint64_t> installed_memory_bytes() const override {
    return machine_->installed_memory_bytes();
  }
  std::string open_program() const override { return machine_->open_program(); }
  bool gpu_takes_layers() const override { return machine_->gpu_takes_layers(); }
  std::optional<std::filesystem::path> backend_dir() const override {
    return machine_->backend_dir();
  }
  CalendarDate today() const override { return today_; }

 private:
  std::unique_ptr<Env> machine_;
  CalendarDate today_;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<Options, std::string> parse_options(std::span<char*> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (i + 1 >= args.size()) return std::unexpected("missing value after " + std::string(flag));
    std::string_view value = args[++i];
    if (flag == "--port") {
      auto port = parse_port(value);
      if (!port) return std::unexpected("--port: not a port number: " + std::string(value));
      options.port = *port;
    } else if (flag == "--model-server") {
      if (!value.starts_with("https://") || !value.ends_with("/")) {
        return std::unexpected("--model-server: expected an https:// address ending with /");
      }
      options.model_server = std::string(value);
    } else if (flag == "--ca-file") {
      options.ca_file = std::filesystem::path(value);
    } else if (flag == "--today") {
      options.today = parse_iso_date(value);
      if (!options.today) return std::unexpected("--today: expected YYYY-MM-DD");
    } else {
      return std::unexpected("unknown option: " + std::string(flag));
    }
  }
  return options;
}

// SIGINT and SIGTERM are taken by one thread with sigwait; they are blocked
// before any other thread exists so that no other thread receives them.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run(std::span<char*> args) {
  init_http();
  sigset_t stop_signals = block_stop_signals();
  auto options = parse_options(args);
  if (!options) {
    std::cerr << "ardimon-devserver: " << options.error()
              << "\nusage: ardimon-devserver [--port N] [--model-server URL] [--ca-file FILE]"
                 " [--today YYYY-MM-DD]\n";
    return 2;
  }
  std::unique_ptr<Env> env = make_system_env(gpu_takes_layers());
  auto lock = lock_data_folder(*env);
  if (!lock) {
    std::cerr << "ardimon-devserver: " << data_folder_lock_text(lock.error())
              << "\nПодробнее: " << lock.error().detail << '\n';
    return 1;
  }
  DevServerShell shell;
  if (auto bound = shell.bind(options->port); !bound) {
    std::cerr << "ardimon-devserver: " << bound.error() << '\n';
    return 1;
  }
  if (options->today) env = std::make_unique<DatedEnv>(std::move(env), *options->today);
  auto backend = run_setup(SetupOptions{std::move(env), options->model_server, options->ca_file},
                           shell.event_sink());
  if (!backend) {
    std::cerr << "ardimon-devserver: start-up failed: " << backend.error() << '\n';
    return 1;
  }
  shell.manage(std::move(*backend));
  std::thread signal_waiter([&shell, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    shell.stop();
  });
  std::cout << shell.url() << std::endl;
  int status = shell.run();
  // When the server ended on its own, wake the waiter so it can be joined
  // before the shell it points at goes away.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  return status;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  return ardimon::run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
