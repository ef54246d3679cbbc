// DevServerShell: the development host. It serves the embedded interface and
// the command and event channel over HTTP on 127.0.0.1, so the interface can
// be worked on in an ordinary browser against the real backend.
//
//   POST /invoke/NAME   Authorization: Bearer TOKEN, body a JSON object
//                       -> 200 {"ok": VALUE} or {"err": "TEXT"}
//   GET /events?token=TOKEN   Server-Sent Events, one block per event
//   GET / and the asset paths -> the interface
//
// A request whose Host is not this server (127.0.0.1:PORT or localhost:PORT)
// or whose Origin header is not the server's own address gets 403; a command
// without the token gets 401 and a body in chunks 411 (its size unknown),
// all before any body is read; a body over 64 MiB gets 413. Connections are guarded by
// GuardedHttpServer (head deadline, connection limit, event streams served apart from commands).
// The thread that calls run() is the main
// thread: it runs the posted tasks, and so every command but `generate`, one
// at a time.
//
// Thread contract: bind() and run() on the main thread; post(), stop() and
// the event sink from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/devserver_http.h"
#include "app/event_stream.h"
#include "app/shell.h"

namespace httplib {
struct Request;
}

namespace ardimon {

class DevServerShell final : public Shell {
 public:
  DevServerShell();
  ~DevServerShell() override;

  // Listens on 127.0.0.1:port (0: any free port) and draws the access token.
  std::expected<void, std::string> bind(std::uint16_t port);

  // The address to open: http://127.0.0.1:PORT/#TOKEN.
  std::string url() const;

  // Serves until stop(); returns 0.
  int run() override;
  void post(std::function<void()> task) override;
  void stop();

 protected:
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  void add_routes();
  bool run_next_task();
  bool has_token(const httplib::Request& req) const;

  std::unique_ptr<GuardedHttpServer> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string origin_;
  std::vector<std::string> hosts_;  // the Host values that name this server
  EventStream events_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_ready_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ardimon
