// AppState: the one shared backend record (model status, pending update,
// requests to stop answers and letter proposals) and the event channel to the interface.
//
// Thread contract: every member is safe from any thread. The status and
// update locks are held only to copy a value in or out; events are never
// emitted while one of them is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/generation_stops.h"
#include "base/guarded.h"

namespace ardimon {

// The main model's status, as the interface sees it.
struct ModelStatus {
  enum class State { loading, downloading, ready, failed };
  State state = State::loading;
  std::uint64_t downloaded = 0;  // downloading only
  std::uint64_t total = 0;       // downloading only; 0 when the size is unknown
  std::uint8_t percent = 0;      // downloading only
  std::string error;             // failed only
  bool copying = false;          // downloading only: a file being imported, not a download

  static ModelStatus loading() { return {}; }
  static ModelStatus ready() { return {State::ready}; }
  static ModelStatus failed(std::string error) {
    return {State::failed, 0, 0, 0, std::move(error)};
  }
  static ModelStatus downloading(std::uint64_t downloaded, std::uint64_t total,
                                 std::uint8_t percent) {
    return {State::downloading, downloaded, total, percent, {}};
  }
  // An import's copy of a local file, shown like a download without a speed.
  static ModelStatus copying_file(std::uint64_t copied, std::uint64_t total, std::uint8_t percent) {
    return {State::downloading, copied, total, percent, {}, true};
  }

  // {"state": ...} first, then the variant's own keys in their fixed order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelStatus&) const = default;
};

// Receives every event for the interface: its name and its JSON payload.
// Must be callable from any thread; delivery failures are the sink's own.
using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

class AppState {
 public:
  explicit AppState(EventSink events) : events_(std::move(events)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<ModelStatus> status;
  Guarded<std::optional<std::string>> pending_update;
  GenerationStops stops;
  // The letter form's requests to stop reading its values out of the
  // conversation; apart from `stops`, so that closing a form never stops an
  // answer.
  GenerationStops proposal_stops;

  // The status as readers see it: loading when the status lock is broken.
  ModelStatus current_status();
  // The pending update as readers see it: none when the update lock is broken.
  std::optional<std::string> current_pending_update();

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const;

 private:
  EventSink events_;
};

}  // namespace ardimon
