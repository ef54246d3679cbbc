// Helpers for the model tests: an event log that records what AppState
// emits, a gate that holds a server's handler, byte patterns and digests;
// temporary folders and file helpers come from base/test_files.h.
//
// Thread contract: EventLog's sink may be called from any thread; the
// readers and wait_until may be called from any thread as well. A Gate is
// opened and waited on from any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_state.h"
#include "base/test_files.h"

namespace ardimon::testing {

class EventLog {
 public:
  EventSink sink();
  // Payloads of the "model-status" events, oldest first.
  std::vector<nlohmann::ordered_json> statuses() const;
  // Payloads of the "model-update-available" events.
  std::vector<nlohmann::ordered_json> updates() const;
  // Payloads of every event called `name`, oldest first.
  std::vector<nlohmann::ordered_json> named(std::string_view name) const;
  // Waits until `done` holds for the statuses so far; false if it never
  // does within a generous limit (a hang guard, not a timing check).
  bool wait_until(const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& done);
  // Waits until `count` statuses are "ready" or "failed".
  bool wait_for_outcomes(std::size_t count);
  // Waits until `count` update announcements have arrived.
  bool wait_for_updates(std::size_t count);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::ordered_json> statuses_;
  std::vector<nlohmann::ordered_json> updates_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> all_;
};

// Holds a server's handler until the test has its answer, or 20 s at most.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
};

// Lower-case hex SHA-256 of `bytes`.
std::string digest_of(const std::string& bytes);

// `text` with its ASCII letters in upper case.
std::string upper(std::string text);

// `size` bytes of a fixed pseudo-random pattern.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

// The same pattern behind the four-byte GGUF signature, `size` bytes in
// all: what a download accepts as a model file.
std::string gguf_bytes(std::size_t size, unsigned seed = 1);

}  // namespace ardimon::testing
