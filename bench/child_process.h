// ChildProcess: a program the benchmarks start, read and wait for, so that
// a measurement can happen in a fresh process (peak memory, start-up) or in
// a peer program (curl). Its standard output comes back through a pipe;
// standard error is passed through or discarded.
//
// Thread contract: one thread owns a ChildProcess. The destructor stops a
// child still running (SIGTERM, then SIGKILL after a grace period) and reaps
// it, so no child outlives its owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "bench/bench_support.h"

extern char** environ;

namespace ardimon::bench {

struct ChildOutcome {
  int status = -1;          // wait status
  std::int64_t end_ns = 0;  // when it was reaped
  long max_rss_kib = 0;     // peak resident set of the child
};

class ChildProcess {
 public:
  // Starts `args[0]` (looked up in PATH) with `args`; `env` entries
  // ("NAME=value") are added to this process's environment, replacing
  // entries of the same name.
  // A child started with `stderr_to_null` has its standard error discarded
  // (programs that log freely).
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               bool stderr_to_null = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    out_ = UniqueFd(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    if (stderr_to_null) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> environment = merged_environment(env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(environment);
    start_ns_ = now_ns();
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("cannot start " + args[0]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !try_reap(); ++i) usleep(20000);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  std::int64_t start_ns() const { return start_ns_; }

  // The next line of the child's output without its line feed; none when
  // the output ends first or nothing arrives within `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{out_.get(), POLLIN, 0};
      if (poll(&ready, 1, timeout_ms) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(out_.get(), chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Waits for the child to end.
  ChildOutcome wait() {
    ChildOutcome outcome;
    rusage usage{};
    while (wait4(pid_, &outcome.status, 0, &usage) < 0) {
      if (errno != EINTR) fail("wait4 failed");
    }
    outcome.end_ns = now_ns();
    outcome.max_rss_kib = usage.ru_maxrss;
    pid_ = -1;
    return outcome;
  }

  void terminate() { ::kill(pid_, SIGTERM); }

 private:
  bool try_reap() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  static std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged(extra);
    for (char** entry = environ; *entry; ++entry) {
      std::string_view current = *entry;
      const std::string_view name = current.substr(0, current.find('=') + 1);
      bool replaced = false;
      for (const std::string& e : extra) replaced = replaced || e.starts_with(name);
      if (!replaced) merged.emplace_back(current);
    }
    return merged;
  }

  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  std::int64_t start_ns_ = 0;
  UniqueFd out_;
  std::string buffer_;
};

// Whether a wait status says the program ended by itself with status 0.
inline bool succeeded(const ChildOutcome& outcome) {
  return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

}  // namespace ardimon::bench
