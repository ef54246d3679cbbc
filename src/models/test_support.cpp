#include "models/test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "models/sha256.h"

namespace ardimon::testing {

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
  }
  opened_cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  opened_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return opened_; });
}

std::string digest_of(const std::string& bytes) {
  auto digest = Sha256::create();
  digest->update(bytes);
  return digest->finish_hex();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

EventSink EventLog::sink() {
  return [this](std::string_view name, const nlohmann::ordered_json& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (name == "model-status") statuses_.push_back(payload);
      if (name == "model-update-available") updates_.push_back(payload);
      all_.emplace_back(std::string(name), payload);
    }
    changed_.notify_all();
  };
}

std::vector<nlohmann::ordered_json> EventLog::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<nlohmann::ordered_json> EventLog::named(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<nlohmann::ordered_json> found;
  for (const auto& [event, payload] : all_) {
    if (event == name) found.push_back(payload);
  }
  return found;
}

std::vector<nlohmann::ordered_json> EventLog::updates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_;
}

bool EventLog::wait_until(
    const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return done(statuses_); });
}

bool EventLog::wait_for_outcomes(std::size_t count) {
  return wait_until([count](const std::vector<nlohmann::ordered_json>& statuses) {
    std::size_t outcomes = 0;
    for (const auto& status : statuses) {
      if (status["state"] == "ready" || status["state"] == "failed") ++outcomes;
    }
    return outcomes >= count;
  });
}

bool EventLog::wait_for_updates(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return updates_.size() >= count; });
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string gguf_bytes(std::size_t size, unsigned seed) {
  std::string bytes = pattern_bytes(size, seed);
  bytes.replace(0, std::min<std::size_t>(4, size), std::string_view("GGUF").substr(0, size));
  return bytes;
}

}  // namespace ardimon::testing
