// Sha256: an incremental SHA-256 digest over OpenSSL's EVP interface; a
// feeder that hashes on a thread of its own, so a download hashes while it
// receives; and a whole-file digest read in fixed chunks so memory never
// grows with the file.
//
// Thread contract: one Sha256 (and one BackgroundSha256) belongs to one
// thread at a time; BackgroundSha256 runs its own hashing thread inside and
// joins it before it is destroyed. The free functions are safe from any
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ardimon {

// Bytes read per step when a whole file is hashed.
inline constexpr std::size_t kHashChunkBytes = 1048576;

class Sha256 {
 public:
  // Failure: OpenSSL's reason when the digest cannot be set up.
  static std::expected<Sha256, std::string> create();

  void update(std::string_view bytes);
  // Ends the digest; 64 lowercase hexadecimal digits. Call once.
  std::string finish_hex();

 private:
  struct ContextFree {
    void operator()(void* context) const;
  };
  explicit Sha256(std::unique_ptr<void, ContextFree> context) : context_(std::move(context)) {}
  std::unique_ptr<void, ContextFree> context_;
};

// Hashes the bytes it is given, in the order given, on a second thread. The
// bytes are copied into a small fixed ring of slots that are reused, so
// memory stays the same however much is hashed; a caller that gets ahead
// waits for a free slot. When no thread can be started the bytes are hashed
// on the caller's thread instead, with the same result.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotBytes = 65536;

  explicit BackgroundSha256(Sha256 digest);
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256();

  // Queues the bytes (any length; long ones take several slots).
  void update(std::string_view bytes);
  // Waits until everything queued is hashed, then ends the digest. Call once.
  std::string finish_hex();

 private:
  void enqueue(std::string_view piece);
  void run();
  void stop();

  Sha256 digest_;
  std::vector<char> ring_;
  std::size_t lengths_[kSlots] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;  // next slot to fill
  std::size_t used_ = 0;  // filled slots not yet hashed
  bool closing_ = false;
  std::thread worker_;
};

// SHA-256 of the file's bytes in kHashChunkBytes reads. Failure: the open or
// read error as "open(path): reason" / "read(path): reason".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

// Digest texts compare equal when they have the same length and differ at
// most in the case of ASCII letters.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace ardimon
