// Sha256: an incremental SHA-256 digest over OpenSSL's EVP interface, and a
// whole-file digest read in fixed chunks so memory never grows with the file.
//
// Thread contract: one Sha256 belongs to one thread at a time; the free
// functions are safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// SHA-256 of the file's bytes in kHashChunkBytes reads. Failure: the open or
// read error as "open(path): reason" / "read(path): reason".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

// Digest texts compare equal when they have the same length and differ at
// most in the case of ASCII letters.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace ardimon
