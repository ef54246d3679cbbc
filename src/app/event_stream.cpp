#include "app/event_stream.h"

#include <algorithm>

namespace ardimon {

std::string format_sse_event(std::string_view name, const nlohmann::ordered_json& payload) {
  // dump() writes one line: line feeds inside strings are escaped, which the
  // format requires of a "data:" field.
  std::string block = "event: ";
  block += name;
  block += "\ndata: ";
  block += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  block += "\n\n";
  return block;
}

EventStream::Subscriber::Wait EventStream::Subscriber::next(std::chrono::milliseconds timeout,
                                                            std::string& chunk) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return closed_ || !chunks_.empty(); });
  if (!chunks_.empty()) {
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return Wait::chunk;
  }
  return closed_ ? Wait::closed : Wait::idle;
}

void EventStream::Subscriber::push(const std::string& chunk) {
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(chunk);
  }
  ready_.notify_one();
}

void EventStream::Subscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::shared_ptr<EventStream::Subscriber> EventStream::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    subscriber->close();
  } else {
    subscribers_.push_back(subscriber);
  }
  return subscriber;
}

void EventStream::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void EventStream::publish(const std::string& chunk) {
  std::lock_guard lock(mutex_);
  for (const auto& subscriber : subscribers_) subscriber->push(chunk);
}

void EventStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& subscriber : subscribers_) subscriber->close();
  subscribers_.clear();
}

}  // namespace ardimon
