#include "models/test_support.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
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

namespace {

template <typename T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
}

void append_gguf_string(std::string& out, std::string_view text) {
  append_le<std::uint64_t>(out, text.size());
  out += text;
}

// Signature, version and counts, then general.architecture = "test".
std::string gguf_header(std::int64_t tensors) {
  std::string header = "GGUF";
  append_le<std::uint32_t>(header, 3);  // version
  append_le<std::int64_t>(header, tensors);
  append_le<std::int64_t>(header, 1);  // keys
  append_gguf_string(header, "general.architecture");
  append_le<std::uint32_t>(header, 8);  // string
  append_gguf_string(header, "test");
  return header;
}

}  // namespace

std::string gguf_counts_bytes(std::int64_t tensors, std::int64_t keys, std::size_t padding) {
  std::string header = "GGUF";
  append_le<std::uint32_t>(header, 3);
  append_le<std::int64_t>(header, tensors);
  append_le<std::int64_t>(header, keys);
  return header + std::string(padding, '\0');
}

std::string gguf_cut_bytes() {
  std::string bytes = gguf_header(1);
  append_gguf_string(bytes, "t");
  append_le<std::uint32_t>(bytes, 1);                 // dimensions
  append_le<std::int64_t>(bytes, 1024);               // values
  append_le<std::uint32_t>(bytes, 0);                 // F32
  append_le<std::uint64_t>(bytes, 0);                 // offset in the data
  bytes.resize((bytes.size() + 31) / 32 * 32, '\0');  // the data begins aligned
  return bytes + std::string(100, '\x01');
}

std::string gguf_bytes(std::size_t size, unsigned seed) {
  const std::string header = gguf_header(0);
  std::string bytes = pattern_bytes(size, seed);
  bytes.replace(0, std::min(header.size(), size), std::string_view(header).substr(0, size));
  return bytes;
}

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ =
      ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) error_ = errno;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::uint64_t SmallFileSystem::free_bytes() const {
  struct statvfs disk {};
  ::statvfs(dir_.path().c_str(), &disk);
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace ardimon::testing
