#include "inference/trial_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "inference/runtime.h"

extern char** environ;

namespace ardimon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerdictPrefix = "trial: ";
constexpr std::string_view kPassed = "passed";
// The end of the child's standard error is kept for «Подробнее»: llama.cpp
// names the failed assertion last.
constexpr std::size_t kKeptErrorBytes = 2048;
constexpr std::size_t kMostOutputBytes = 65536;

struct FaultName {
  ModelFileFault fault;
  std::string_view name;
};

constexpr std::array<FaultName, 7> kFaultNames{{
    {ModelFileFault::not_gguf, "not-gguf"},
    {ModelFileFault::damaged, "damaged"},
    {ModelFileFault::not_chat_model, "not-chat-model"},
    {ModelFileFault::embedding_model, "embedding-model"},
    {ModelFileFault::not_embedding_model, "not-embedding-model"},
    {ModelFileFault::stops_loader, "stops-loader"},
    {ModelFileFault::untried, "untried"},
}};

std::unexpected<ModelFileProblem> stopped(std::string detail) {
  return std::unexpected(ModelFileProblem{ModelFileFault::stops_loader, std::move(detail)});
}

std::string_view role_argument(ModelRole role) {
  return role == ModelRole::chat ? "chat" : "embedding";
}

// The child's outputs, read until both close or the deadline passes.
struct ChildOutput {
  std::string out;
  std::string err;
  bool timed_out = false;
};

void append_bounded(std::string& to, std::string_view bytes, bool keep_end) {
  to.append(bytes);
  if (keep_end && to.size() > kKeptErrorBytes) to.erase(0, to.size() - kKeptErrorBytes);
  if (!keep_end && to.size() > kMostOutputBytes) to.resize(kMostOutputBytes);
}

ChildOutput read_outputs(int out_fd, int err_fd, Clock::time_point deadline) {
  ChildOutput output;
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      output.timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        continue;
      }
      append_bounded(i == 0 ? output.out : output.err,
                     std::string_view(buffer, static_cast<std::size_t>(got)), i == 1);
    }
  }
  return output;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string ending_text(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "the trial process was ended by signal " + std::to_string(signal) + " (" +
           ::strsignal(signal) + ")";
  }
  if (WIFEXITED(status)) {
    return "the trial process exited with status " + std::to_string(WEXITSTATUS(status)) +
           " without a verdict";
  }
  return "the trial process ended without a verdict";
}

std::string with_error_output(std::string text, const std::string& err) {
  if (err.empty()) return text;
  return text + "; its last output: " + err;
}

// The child's environment: the parent's, with ggml's attempt to attach a
// debugger for a backtrace switched off (it would only slow the abort).
std::vector<char*> child_environment(std::string& no_backtrace) {
  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "GGML_NO_BACKTRACE=", 18) != 0) env.push_back(*entry);
  }
  no_backtrace = "GGML_NO_BACKTRACE=1";
  env.push_back(no_backtrace.data());
  env.push_back(nullptr);
  return env;
}

}  // namespace

std::optional<fs::path> trial_program_path() {
  // The running program's own folder, whatever Env a test plays.
  auto folder = make_system_env(false)->executable_dir();
  if (!folder) return std::nullopt;
  return *folder / kTrialProgramName;
}

std::string trial_verdict_line(const std::expected<void, ModelFileProblem>& verdict) {
  if (verdict) return std::string(kVerdictPrefix) + std::string(kPassed) + "\n";
  std::string_view name = "damaged";
  for (const FaultName& known : kFaultNames) {
    if (known.fault == verdict.error().fault) name = known.name;
  }
  std::string detail = verdict.error().detail;
  for (char& c : detail) c = c == '\n' ? ' ' : c;
  return std::string(kVerdictPrefix) + std::string(name) + ": " + detail + "\n";
}

std::optional<std::expected<void, ModelFileProblem>> read_trial_verdict(const std::string& output) {
  // The last whole line that is a verdict; a line cut off is none.
  std::optional<std::string_view> last;
  std::string_view rest = output;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(kVerdictPrefix)) last = line.substr(kVerdictPrefix.size());
    rest.remove_prefix(end + 1);
  }
  if (!last) return std::nullopt;
  if (*last == kPassed) return std::expected<void, ModelFileProblem>{};
  for (const FaultName& known : kFaultNames) {
    if (last->starts_with(known.name) && last->substr(known.name.size()).starts_with(": ")) {
      return std::unexpected(
          ModelFileProblem{known.fault, std::string(last->substr(known.name.size() + 2))});
    }
  }
  return std::nullopt;
}

std::expected<void, ModelFileProblem> trial_in_child_process(const TrialProgram& program,
                                                             const fs::path& model,
                                                             ModelRole role) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return stopped("pipe: " + os_error_text(errno));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return stopped("pipe: " + os_error_text(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  std::vector<std::string> args{program.program.string(), "--trial",
                                std::string(role_argument(role))};
  if (program.backends) {
    args.push_back("--backends");
    args.push_back(program.backends->string());
  }
  args.push_back("--");
  args.push_back(model.string());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string no_backtrace;
  std::vector<char*> envp = child_environment(no_backtrace);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return stopped("posix_spawn(" + program.program.string() + "): " + os_error_text(spawned));
  }
  out_write.close();
  err_write.close();

  ChildOutput output = read_outputs(out_read.get(), err_read.get(), Clock::now() + program.limit);
  if (output.timed_out) ::kill(pid, SIGKILL);
  const int status = reap(pid);
  if (output.timed_out) {
    return stopped(with_error_output(
        "the trial process gave no verdict within " + std::to_string(program.limit.count()) + " ms",
        output.err));
  }
  auto verdict = read_trial_verdict(output.out);
  if (!verdict || !(WIFEXITED(status) && WEXITSTATUS(status) <= 1)) {
    return stopped(with_error_output(ending_text(status), output.err));
  }
  return *verdict;
}

std::expected<void, ModelFileProblem> run_trial(const fs::path& model, ModelRole role) {
  auto summary = read_gguf_summary(model);
  if (!summary) return std::unexpected(summary.error());
  auto loaded = role == ModelRole::chat ? load_model_file(model) : load_model_file_cpu_only(model);
  if (!loaded) return std::unexpected(ModelFileProblem{ModelFileFault::damaged, loaded.error()});
  return role == ModelRole::chat ? check_chat_model(loaded->get())
                                 : check_embedding_model(loaded->get());
}

}  // namespace ardimon
