// EventStream: fan-out of the interface's events to the development server's
// Server-Sent Events subscribers. Each subscriber has its own queue, so every
// one of them sees every event published after it subscribed, in order.
//
// Thread contract: every member is safe from any thread. publish() never
// blocks on a slow subscriber; next() blocks its caller only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardimon {

// One "event:"/"data:" block of the text/event-stream format.
std::string format_sse_event(std::string_view name, const nlohmann::ordered_json& payload);

class EventStream {
 public:
  class Subscriber {
   public:
    enum class Wait { chunk, idle, closed };
    // Waits up to `timeout` for the next chunk; `idle` when none came.
    Wait next(std::chrono::milliseconds timeout, std::string& chunk);

   private:
    friend class EventStream;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    void push(const std::string& chunk);
    void close();
  };

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  void publish(const std::string& chunk);
  // Ends every stream, present and future.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

}  // namespace ardimon
