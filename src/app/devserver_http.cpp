#include "app/devserver_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/os_error.h"

namespace ardimon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a worker waits for more body bytes or for the client to take
// more of the reply.
constexpr int kIoTimeoutMs = 5000;

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void send_status_and_close(int fd, std::string_view status_line) {
  std::string reply = std::string("HTTP/1.1 ") + std::string(status_line) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool is_event_stream_request(std::string_view head) {
  return head.starts_with("GET /events?") || head.starts_with("GET /events ");
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The body length the request head declares; 0 without one (httplib then
// refuses or reads no body), the largest value for a number too long.
std::uint64_t declared_body_bytes(std::string_view head) {
  head = head.substr(0, head.find("\r\n\r\n"));
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = 0; at + kName.size() <= head.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i)
      same = ascii_lower(head[at + i]) == kName[i];
    if (!same) continue;
    std::size_t i = at + kName.size();
    while (i < head.size() && is_ascii_space(head[i])) ++i;
    std::uint64_t bytes = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      if (bytes > UINT64_MAX / 10 - 9) return UINT64_MAX;
      bytes = bytes * 10 + static_cast<std::uint64_t>(head[i] - '0');
    }
    return bytes;
  }
  return 0;
}

// A connection whose first bytes were read by the front: httplib reads them
// first, then the socket, each wait bounded.
class PrefetchedStream final : public httplib::Stream {
 public:
  PrefetchedStream(int fd, std::string prefetched) : fd_(fd), prefetched_(std::move(prefetched)) {}

  bool is_readable() const override {
    return offset_ < prefetched_.size() || wait_for(fd_, POLLIN, kIoTimeoutMs);
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < prefetched_.size()) {
      size_t count = std::min(size, prefetched_.size() - offset_);
      std::copy_n(prefetched_.data() + offset_, count, ptr);
      offset_ += count;
      return static_cast<ssize_t>(count);
    }
    if (!wait_for(fd_, POLLIN, kIoTimeoutMs)) return -1;
    for (;;) {
      ssize_t got = ::recv(fd_, ptr, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!wait_for(fd_, POLLOUT, kIoTimeoutMs)) return -1;
      ssize_t put = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return -1;
      sent += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  void address_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(address.sin_port);
  }

  int fd_;
  std::string prefetched_;
  size_t offset_ = 0;
};

}  // namespace

// A fixed set of threads with a bounded queue: beyond the threads and
// `queue_limit` waiting jobs, work is refused at once rather than left
// waiting behind everything else. Capacity counts running jobs, not idle
// threads, so a request that arrives before the threads have started
// waiting is queued, not refused.
class GuardedHttpServer::Pool {
 public:
  Pool(std::size_t threads, std::size_t queue_limit) : capacity_(threads + queue_limit) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  bool try_enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (closing_ || jobs_.size() + running_ >= capacity_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      job();
      std::lock_guard lock(mutex_);
      --running_;
    }
  }

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

struct GuardedHttpServer::Waiting {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string head;
};

GuardedHttpServer::GuardedHttpServer(HttpFrontLimits limits) : limits_(limits) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = UniqueFd(pipe_fds[0]);
    wake_write_ = UniqueFd(pipe_fds[1]);
  }
}

GuardedHttpServer::~GuardedHttpServer() { stop(); }

std::expected<std::uint16_t, std::string> GuardedHttpServer::bind_loopback(std::uint16_t port) {
  auto failure = [port](const char* call) {
    return std::unexpected(std::string(call) + "(127.0.0.1:" + std::to_string(port) +
                           "): " + os_error_text(errno));
  };
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return failure("socket");
  int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return failure("bind");
  }
  if (::listen(listener_.get(), SOMAXCONN) != 0) return failure("listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // httplib's streaming replies stop once they see no listening socket.
  svr_sock_ = listener_.get();
  return ntohs(address.sin_port);
}

void GuardedHttpServer::serve() {
  commands_ = std::make_unique<Pool>(limits_.command_threads, limits_.waiting_connections);
  streams_ = std::make_unique<Pool>(limits_.stream_threads, 0);
  serving_.store(true);
  std::list<Waiting> waiting;  // oldest first
  while (!stopping_.load()) {
    auto now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      send_status_and_close(it->fd.get(), "408 Request Timeout");
      it = waiting.erase(it);
    }
    std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& entry : waiting) fds.push_back({entry.fd.get(), POLLIN, 0});
    int timeout_ms = 1000;
    if (!waiting.empty()) {
      auto earliest = std::ranges::min_element(waiting, {}, &Waiting::deadline)->deadline;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;

    std::size_t index = 2;
    for (auto it = waiting.begin(); it != waiting.end(); ++index) {
      if ((fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        ++it;
        continue;
      }
      char buffer[4096];
      ssize_t got = ::recv(it->fd.get(), buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++it;
        continue;
      }
      if (got <= 0) {
        it = waiting.erase(it);
        continue;
      }
      it->head.append(buffer, static_cast<std::size_t>(got));
      if (it->head.find("\r\n\r\n") != std::string::npos) {
        hand_over(std::move(it->fd), std::move(it->head));
        it = waiting.erase(it);
      } else if (it->head.size() > limits_.head_bytes) {
        send_status_and_close(it->fd.get(), "431 Request Header Fields Too Large");
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        UniqueFd connection(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) break;
        if (waiting.size() >= limits_.waiting_connections) waiting.pop_front();
        waiting.push_back({std::move(connection), Clock::now() + limits_.head_deadline, {}});
      }
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
  }
  waiting.clear();
  svr_sock_ = INVALID_SOCKET;
  // Running requests end on their own: streams see the closed listener,
  // commands see the shell stopping.
  streams_.reset();
  commands_.reset();
  listener_.close();
  serving_.store(false);
}

void GuardedHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  if (wake_write_) {
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wake_write_.get(), &byte, 1);
  }
}

bool GuardedHttpServer::reserve_body(std::uint64_t bytes) {
  std::lock_guard lock(bodies_mutex_);
  if (bytes > limits_.body_bytes - bodies_in_flight_) return false;
  bodies_in_flight_ += bytes;
  return true;
}

void GuardedHttpServer::release_body(std::uint64_t bytes) {
  std::lock_guard lock(bodies_mutex_);
  bodies_in_flight_ -= bytes;
}

void GuardedHttpServer::hand_over(UniqueFd connection, std::string head) {
  Pool& pool = is_event_stream_request(head) ? *streams_ : *commands_;
  // A body over httplib's own limit is refused without being held, so it
  // reserves nothing (a stranger's huge body must still get its 401, also
  // while a command that just ended has not yet given its bytes back). One
  // body over the whole budget takes all of it.
  const std::uint64_t declared = declared_body_bytes(head);
  const std::uint64_t body =
      declared > payload_max_length_ ? 0 : std::min(declared, limits_.body_bytes);
  if (!reserve_body(body)) {
    send_status_and_close(connection.get(), "503 Service Unavailable");
    return;
  }
  auto shared = std::make_shared<UniqueFd>(std::move(connection));
  auto job = [this, shared, body, head = std::move(head)]() mutable {
    serve_connection(shared->get(), std::move(head));
    release_body(body);
  };
  if (!pool.try_enqueue(std::move(job))) {
    release_body(body);
    send_status_and_close(shared->get(), "503 Service Unavailable");
  }
}

void GuardedHttpServer::serve_connection(int fd, std::string prefetched) {
  set_blocking(fd, true);
  PrefetchedStream stream(fd, std::move(prefetched));
  bool closed = false;
  process_request(stream, true, closed, nullptr);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ardimon
