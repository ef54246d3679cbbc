#include "models/sha256.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace ardimon {

namespace {

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

EVP_MD_CTX* as_ctx(void* context) { return static_cast<EVP_MD_CTX*>(context); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void Sha256::ContextFree::operator()(void* context) const { EVP_MD_CTX_free(as_ctx(context)); }

std::expected<Sha256, std::string> Sha256::create() {
  std::unique_ptr<void, ContextFree> context(EVP_MD_CTX_new());
  if (!context) return std::unexpected("sha256: " + openssl_reason());
  if (EVP_DigestInit_ex(as_ctx(context.get()), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("sha256: " + openssl_reason());
  }
  return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(as_ctx(context_.get()), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(as_ctx(context_.get()), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

BackgroundSha256::BackgroundSha256(Sha256 digest)
    : digest_(std::move(digest)), ring_(kSlots * kSlotBytes) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: update() hashes in place instead.
  }
}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::update(std::string_view bytes) {
  if (!worker_.joinable()) {
    digest_.update(bytes);
    return;
  }
  for (std::size_t offset = 0; offset < bytes.size(); offset += kSlotBytes) {
    enqueue(bytes.substr(offset, kSlotBytes));
  }
}

void BackgroundSha256::enqueue(std::string_view piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return used_ < kSlots; });
  // The worker never touches a slot outside [head_ - used_, head_), so this
  // one is ours to fill outside the lock.
  const std::size_t slot = head_;
  lock.unlock();
  std::memcpy(ring_.data() + slot * kSlotBytes, piece.data(), piece.size());
  lengths_[slot] = piece.size();
  lock.lock();
  head_ = (head_ + 1) % kSlots;
  ++used_;
  changed_.notify_all();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return used_ > 0 || closing_; });
    if (used_ == 0) return;
    const std::size_t slot = (head_ + kSlots - used_) % kSlots;
    lock.unlock();
    digest_.update(std::string_view(ring_.data() + slot * kSlotBytes, lengths_[slot]));
    lock.lock();
    --used_;
    changed_.notify_all();
  }
}

// Lets the worker hash what is queued, then joins it.
void BackgroundSha256::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::string BackgroundSha256::finish_hex() {
  stop();
  return digest_.finish_hex();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("open(" + file.string() + "): " + os_error_text(errno));
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> buffer(kHashChunkBytes);
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("read(" + file.string() + "): " + os_error_text(errno));
    if (got == 0) break;
    digest->update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest->finish_hex();
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ardimon
