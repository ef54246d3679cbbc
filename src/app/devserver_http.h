// GuardedHttpServer: the development server's HTTP front over cpp-httplib.
// Any local process can reach 127.0.0.1, so no caller may hold the server:
// one thread accepts every connection and collects its request head under a
// deadline (a head that trickles in, or never comes, is dropped; the oldest
// waiting connection gives way when too many wait), and only a complete
// head is handed to a worker. Event streams and everything else (commands,
// pages) have worker pools of their own, so open streams never starve
// commands nor commands streams. cpp-httplib then parses and routes the
// request as usual, with its body limit; one request per connection. The
// bodies being read at once are bounded together by their declared sizes.
//
// Thread contract: routes and handlers are set up (the httplib::Server
// interface), then bind() and serve() on one thread; stop() from any
// thread ends serve() once running requests are done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "base/unique_fd.h"

namespace ardimon {

struct HttpFrontLimits {
  // Longest time from accepting a connection to its complete request head.
  std::chrono::milliseconds head_deadline{5000};
  // Connections that may wait for their head at once.
  std::size_t waiting_connections = 256;
  // Largest request head.
  std::size_t head_bytes = 16384;
  std::size_t command_threads = 32;
  // Each open event stream holds one; a closed page's stream is noticed at
  // its next keep-alive, so reloads briefly hold two.
  std::size_t stream_threads = 32;
  // The bodies that requests being served declare, together: beyond it a
  // request gets 503 on its head, so that parallel large bodies cannot
  // take the machine's memory.
  std::uint64_t body_bytes = 256u << 20;
};

class GuardedHttpServer final : public httplib::Server {
 public:
  explicit GuardedHttpServer(HttpFrontLimits limits = {});
  ~GuardedHttpServer() override;

  // Listens on 127.0.0.1:port (0: any free port); gives the port.
  std::expected<std::uint16_t, std::string> bind_loopback(std::uint16_t port);

  // Serves until stop().
  void serve();
  void stop();
  bool serving() const { return serving_.load(); }

 private:
  struct Waiting;
  class Pool;

  bool reserve_body(std::uint64_t bytes);
  void release_body(std::uint64_t bytes);
  void hand_over(UniqueFd connection, std::string head);
  void serve_connection(int fd, std::string prefetched);

  HttpFrontLimits limits_;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::unique_ptr<Pool> commands_;
  std::unique_ptr<Pool> streams_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
  std::mutex bodies_mutex_;
  std::uint64_t bodies_in_flight_ = 0;
};

}  // namespace ardimon
