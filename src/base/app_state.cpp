#include "base/app_state.h"

namespace ardimon {

nlohmann::ordered_json ModelStatus::to_json() const {
  nlohmann::ordered_json json;
  switch (state) {
    case State::loading:
      json["state"] = "loading";
      break;
    case State::downloading:
      json["state"] = "downloading";
      json["downloaded"] = downloaded;
      json["total"] = total;
      json["percent"] = percent;
      if (copying) json["copying"] = true;
      break;
    case State::ready:
      json["state"] = "ready";
      break;
    case State::failed:
      json["state"] = "failed";
      json["error"] = error;
      break;
  }
  return json;
}

ModelStatus AppState::current_status() {
  auto guard = status.lock();
  if (!guard) return ModelStatus::loading();
  return **guard;
}

std::optional<std::string> AppState::current_pending_update() {
  auto guard = pending_update.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void AppState::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  if (events_) events_(name, payload);
}

}  // namespace ardimon
