// The main model's status as the interface sees it, and the pending-update
// notice: storing them in AppState and announcing each change as an event.
//
// Thread contract: every function is safe from any thread. The status and
// update locks are held only to copy a value and are released before an
// event is emitted, so the status lock may be taken under the model lock.
#pragma once

#include <optional>
#include <string>

#include "base/app_state.h"

namespace ardimon {

inline constexpr const char* kModelStatusEvent = "model-status";
inline constexpr const char* kModelUpdateEvent = "model-update-available";

// Stores `status` (skipped when the status lock is broken), then emits
// "model-status" with it.
void set_model_status(AppState& state, const ModelStatus& status);

// Stores `update` as the pending update (skipped when the update lock is
// broken), then emits "model-update-available" with it as a JSON string.
void announce_update(AppState& state, const std::string& update);

// Command get_model_status: loading when the status lock is broken.
ModelStatus get_model_status(AppState& state);

// Command get_model_update: none when the update lock is broken.
std::optional<std::string> get_model_update(AppState& state);

}  // namespace ardimon
