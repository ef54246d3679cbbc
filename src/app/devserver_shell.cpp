#include "app/devserver_shell.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <thread>

#include "base/os_error.h"
#include "ui/assets.h"

namespace ardimon {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventIdle = 5s;
// Far above any document the interface saves; a body beyond it is refused
// (413) before it is read into memory.
constexpr std::size_t kBodyLimitBytes = 64u << 20;
constexpr auto kReplyPoll = 200ms;

std::expected<std::string, std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("getrandom: " + os_error_text(errno));
    filled += static_cast<std::size_t>(got);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed token was right.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string reply_body(const CommandResult& reply) {
  nlohmann::ordered_json body;
  if (reply) {
    body["ok"] = *reply;
  } else {
    body["err"] = reply.error();
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void serve_asset(std::string_view path, httplib::Response& res) {
  const UiAsset* asset = find_ui_asset(path);
  if (!asset) {
    res.status = 404;
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->mime).c_str());
}

}  // namespace

DevServerShell::DevServerShell() : server_(std::make_unique<GuardedHttpServer>()) {}

DevServerShell::~DevServerShell() { detach(); }

std::expected<void, std::string> DevServerShell::bind(std::uint16_t port) {
  auto token = random_token();
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = std::move(*token);
  auto bound = server_->bind_loopback(port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  port_ = *bound;
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
  hosts_ = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
  server_->set_payload_max_length(kBodyLimitBytes);
  add_routes();
  return {};
}

std::string DevServerShell::url() const { return origin_ + "/#" + token_; }

void DevServerShell::add_routes() {
  // Runs once the head is read and before any body is: pages on other sites
  // (another Origin) and names that merely resolve here (another Host) are
  // refused, and so is a command without the token, so that no stranger can
  // make the server take in a body.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    bool own_host = std::ranges::find(hosts_, host) != hosts_.end();
    if (!own_host || (req.has_header("Origin") && req.get_header_value("Origin") != origin_)) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/invoke/") && !has_token(req)) {
      res.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    }
    // cpp-httplib holds a body in chunks to the size limit only once it is
    // read whole; the interface always sends its length.
    if (req.has_header("Transfer-Encoding")) {
      res.status = 411;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post(R"(/invoke/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1].str();
    auto args = parse_command_args(name, req.body);
    if (!args) {
      res.set_content(reply_body(std::unexpected(std::move(args.error()))), "application/json");
      return;
    }
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto outcome = promise->get_future();
    invoke(std::move(name), std::move(*args),
           [promise](CommandResult reply) { promise->set_value(std::move(reply)); });
    while (outcome.wait_for(kReplyPoll) != std::future_status::ready) {
      if (stopping_.load()) {
        res.status = 503;
        return;
      }
    }
    res.set_content(reply_body(outcome.get()), "application/json");
  });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_param_value("token"), token_)) {
      res.status = 401;
      return;
    }
    auto subscriber = events_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          // The first block tells the client the subscription is in place.
          if (!greeted) {
            greeted = true;
            constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::string chunk;
          switch (subscriber->next(kEventIdle, chunk)) {
            case EventStream::Subscriber::Wait::chunk:
              return sink.write(chunk.data(), chunk.size());
            case EventStream::Subscriber::Wait::idle: {
              // A comment line keeps proxies patient and finds closed clients.
              constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
              return sink.write(kKeepAlive.data(), kKeepAlive.size());
            }
            case EventStream::Subscriber::Wait::closed:
              sink.done();
              return true;
          }
          return false;
        },
        [this, subscriber](bool) { events_.unsubscribe(subscriber); });
  });

  server_->Get(
      "/", [](const httplib::Request&, httplib::Response& res) { serve_asset("index.html", res); });
  server_->Get(R"(/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    serve_asset(req.matches[1].str(), res);
  });
}

bool DevServerShell::has_token(const httplib::Request& req) const {
  constexpr std::string_view kBearer = "Bearer ";
  std::string authorization = req.get_header_value("Authorization");
  return authorization.starts_with(kBearer) &&
         same_token(std::string_view(authorization).substr(kBearer.size()), token_);
}

int DevServerShell::run() {
  std::thread listener([this] {
    server_->serve();
    stop();
  });
  while (run_next_task()) {
  }
  events_.close();
  server_->stop();
  listener.join();
  return 0;
}

bool DevServerShell::run_next_task() {
  std::function<void()> task;
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_ready_.wait(lock, [this] { return stopping_.load() || !tasks_.empty(); });
    if (stopping_.load()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  try {
    task();
  } catch (...) {
    // A task's fault is its own; the main thread goes on with the next one.
  }
  return true;
}

void DevServerShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_.load()) return;
    tasks_.push_back(std::move(task));
  }
  tasks_ready_.notify_one();
}

void DevServerShell::stop() {
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_.store(true);
  }
  tasks_ready_.notify_all();
}

void DevServerShell::deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
  events_.publish(format_sse_event(name, payload));
}

}  // namespace ardimon
