#include "models/model_status.h"

namespace ardimon {

void set_model_status(AppState& state, const ModelStatus& status) {
  if (auto guard = state.status.lock()) **guard = status;
  state.emit(kModelStatusEvent, status.to_json());
}

void announce_update(AppState& state, const std::string& update) {
  if (auto guard = state.pending_update.lock()) **guard = update;
  state.emit(kModelUpdateEvent, nlohmann::ordered_json(update));
}

ModelStatus get_model_status(AppState& state) { return state.current_status(); }

std::optional<std::string> get_model_update(AppState& state) {
  return state.current_pending_update();
}

}  // namespace ardimon
