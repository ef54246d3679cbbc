// Test harness for the development server: starts the real
// ardimon-devserver on a temporary home directory, reads the address it
// prints, and talks to it over HTTP the way the interface does (commands by
// POST, events by Server-Sent Events).
//
// Thread contract: a DevServer and an EventLog are used from the test's
// thread; EventLog collects on its own thread and guards what it collects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ardimon::e2e {

using Json = nlohmann::ordered_json;

// A temporary home directory, removed with everything in it at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // <home>/.local/share/<identifier>: where the program keeps its files.
  std::filesystem::path data_dir() const;

 private:
  std::filesystem::path path_;
};

// One reply of POST /invoke/NAME.
struct InvokeReply {
  int status = 0;  // HTTP status; 0 when the request itself failed
  Json body;       // {"ok": ...} or {"err": ...} when status is 200
  bool ok() const { return status == 200 && body.contains("ok"); }
  const Json& value() const { return body.at("ok"); }
  std::string error() const { return body.contains("err") ? body["err"].get<std::string>() : ""; }
};

class DevServer {
 public:
  // Starts the server with HOME set to `home` and XDG_DATA_HOME unset.
  explicit DevServer(const std::filesystem::path& home, std::vector<std::string> extra_args = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const std::string& url() const { return url_; }  // as printed
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  InvokeReply invoke(const std::string& name, const Json& args = Json::object());
  // POST with a raw body and headers of the caller's choosing.
  InvokeReply post_raw(const std::string& path, const std::string& body,
                       const httplib::Headers& headers);
  httplib::Client client() const;

  // Sends SIGTERM and waits for the exit; the exit status, or -1.
  int stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string token_;
  int port_ = 0;
};

// Runs the server on `home` until it ends by itself, its standard output
// dropped and its standard error written to `error_file` (dropped too when
// empty): its wait status, or nothing when it still runs after `limit` (it
// is then killed).
std::optional<int> run_until_it_ends(const std::filesystem::path& home,
                                     std::vector<std::string> extra_args,
                                     std::chrono::seconds limit,
                                     const std::filesystem::path& error_file = {});

struct Event {
  std::string name;
  Json payload;
};

// Subscribes to GET /events and collects every event in order.
class EventLog {
 public:
  explicit EventLog(const DevServer& server, std::string token);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // True once the server has confirmed the subscription.
  bool wait_connected();
  // Waits until `done` holds for the events so far (generous time limit,
  // for a stuck server only); returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(120));
  std::vector<Event> events();
  int status();  // HTTP status of the subscription once known, else 0

 private:
  void feed(std::string_view data);

  std::unique_ptr<httplib::Client> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::vector<Event> events_;
  bool connected_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::thread reader_;
};

// Events named `name`, in order.
std::vector<Event> named(const std::vector<Event>& events, const std::string& name);

}  // namespace ardimon::e2e
