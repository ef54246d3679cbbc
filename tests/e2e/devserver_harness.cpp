#include "devserver_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "base/build_config.h"

extern char** environ;

namespace ardimon::e2e {
namespace {

using namespace std::chrono_literals;

// How long the server may take to print its address; only a broken server
// comes near it.
constexpr int kStartLimitMs = 60000;

std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=")) continue;
    out.emplace_back(text);
  }
  out.push_back("HOME=" + home.string());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads up to the first line feed, within kStartLimitMs.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kStartLimitMs) <= 0) throw std::runtime_error("no address line in time");
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) throw std::runtime_error("the server ended before printing its address");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

TempHome::TempHome() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("ardimon-e2e-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempHome::data_dir() const {
  return path_ / ".local" / "share" / kAppIdentifier;
}

DevServer::DevServer(const std::filesystem::path& home, std::vector<std::string> extra_args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);

  std::vector<std::string> argv_texts{std::string(ARDIMON_BIN_DIR) + "/ardimon-devserver"};
  for (auto& arg : extra_args) argv_texts.push_back(std::move(arg));
  auto env_texts = child_environment(home);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv_texts[0]);
  }
  try {
    url_ = read_line(out[0]);
  } catch (...) {
    close(out[0]);
    stop();
    throw;
  }
  close(out[0]);
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  auto slash = url_.find("/#");
  if (!url_.starts_with(kPrefix) || slash == std::string::npos) {
    stop();
    throw std::runtime_error("unexpected address line: " + url_);
  }
  port_ = std::stoi(url_.substr(kPrefix.size(), slash - kPrefix.size()));
  token_ = url_.substr(slash + 2);
}

DevServer::~DevServer() { stop(); }

std::optional<int> run_until_it_ends(const std::filesystem::path& home,
                                     std::vector<std::string> extra_args,
                                     std::chrono::seconds limit,
                                     const std::filesystem::path& error_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string errors = error_file.empty() ? "/dev/null" : error_file.string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_texts{std::string(ARDIMON_BIN_DIR) + "/ardimon-devserver"};
  for (auto& arg : extra_args) argv_texts.push_back(std::move(arg));
  auto env_texts = child_environment(home);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv_texts[0]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

int DevServer::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = waitpid(pid_, &status, 0);
  pid_ = -1;
  if (done < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

httplib::Client DevServer::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(600s);
  return client;
}

InvokeReply DevServer::invoke(const std::string& name, const Json& args) {
  return post_raw("/invoke/" + name, args.dump(), {{"Authorization", "Bearer " + token_}});
}

InvokeReply DevServer::post_raw(const std::string& path, const std::string& body,
                                const httplib::Headers& headers) {
  auto result = client().Post(path, headers, body, "application/json");
  InvokeReply reply;
  if (!result) return reply;
  reply.status = result->status;
  if (reply.status == 200) reply.body = Json::parse(result->body);
  return reply;
}

EventLog::EventLog(const DevServer& server, std::string token)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", server.port())) {
  client_->set_read_timeout(600s);
  reader_ = std::thread([this, path = "/events?token=" + token] {
    client_->Get(
        path,
        [this](const httplib::Response& response) {
          std::lock_guard lock(mutex_);
          status_ = response.status;
          changed_.notify_all();
          return true;
        },
        [this](const char* data, std::size_t size) {
          feed(std::string_view(data, size));
          return true;
        });
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

EventLog::~EventLog() {
  client_->stop();
  reader_.join();
}

void EventLog::feed(std::string_view data) {
  std::lock_guard lock(mutex_);
  pending_ += data;
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    Event event;
    bool has_data = false;
    for (std::size_t start = 0; start <= block.size();) {
      auto stop = block.find('\n', start);
      if (stop == std::string::npos) stop = block.size();
      std::string_view line = std::string_view(block).substr(start, stop - start);
      if (line == ": connected") connected_ = true;
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) {
        event.payload = Json::parse(line.substr(6));
        has_data = true;
      }
      start = stop + 1;
    }
    if (has_data) events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

bool EventLog::wait_connected() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 60s, [this] { return connected_ || ended_; }) && connected_;
}

bool EventLog::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                          std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_) || ended_; }) && done(events_);
}

std::vector<Event> EventLog::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

int EventLog::status() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 60s, [this] { return status_ != 0 || ended_; });
  return status_;
}

std::vector<Event> named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const auto& event : events) {
    if (event.name == name) out.push_back(event);
  }
  return out;
}

}  // namespace ardimon::e2e
