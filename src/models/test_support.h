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
#include <cstdint>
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

// The same pattern behind a GGUF header that announces no tensors (68
// bytes), `size` bytes in all: what a download accepts as a model file.
std::string gguf_bytes(std::size_t size, unsigned seed = 1);

// A GGUF header announcing one F32 tensor of 1,024 values (its data would
// end at byte 4,224), followed by only 100 bytes of data.
std::string gguf_cut_bytes();

// A GGUF header whose counts announce `tensors` tensors and `keys` keys,
// followed by `padding` bytes of zeros.
std::string gguf_counts_bytes(std::int64_t tensors, std::int64_t keys, std::size_t padding);

// A tmpfs of `bytes` mounted on a fresh folder for one test, unmounted at
// its end: a disk that really fills. Mounting needs root.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::uint64_t free_bytes() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace ardimon::testing
