#include "models/part_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/durable_write.h"
#include "base/os_error.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "models/model_status.h"
#include "records/documents.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

// Every GGUF file begins with these four bytes.
constexpr std::string_view kGgufMagic = "GGUF";

// How much written body is handed to the disk at a time while the file
// fills, so the closing fsync finds little left to write.
constexpr std::uint64_t kWritebackStepBytes = 8 * 1048576;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::uint8_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  // 128-bit so that a huge announced size cannot overflow the product.
  unsigned __int128 part = std::min(received, total);
  return static_cast<std::uint8_t>(part * 100 / total);
}

std::string rename_text(const fs::path& from, const fs::path& to, int error) {
  return "rename(" + from.string() + " -> " + to.string() + "): " + os_error_text(error);
}

fs::path next_marker_path(const fs::path& marker) { return marker.string() + ".next"; }

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Completes or undoes one model's install, then deletes its leftovers.
void finish_install(const fs::path& model, const std::optional<fs::path>& marker) {
  const fs::path part = part_path(model);
  std::error_code ec;
  if (marker) {
    const fs::path next = next_marker_path(*marker);
    if (exists_quietly(next)) {
      if (exists_quietly(part)) {
        fs::remove(next, ec);
      } else {
        fs::rename(next, *marker, ec);
      }
    }
    fs::remove(marker->string() + ".tmp", ec);
  }
  const fs::path identity = part_identity_path(part);
  if (!exists_quietly(identity)) {
    fs::remove(part, ec);
  } else if (!exists_quietly(part)) {
    fs::remove(identity, ec);
  }
}

// An identity is one short line; anything longer is not one.
std::optional<std::string> read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::uint64_t file_size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Feeds the file's first `length` bytes to the digest, keeping the first
// four for the signature check.
std::expected<void, std::string> read_back(const fs::path& part, std::uint64_t length,
                                           BackgroundSha256& digest, std::string& magic) {
  UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected("open(" + part.string() + "): " + os_error_text(errno));
  std::string buffer(kHashChunkBytes, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t got = ::read(in.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("read(" + part.string() + "): " + os_error_text(errno));
    if (got == 0) return std::unexpected("read(" + part.string() + "): shorter than before");
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    if (magic.size() < kGgufMagic.size()) {
      magic.append(bytes.substr(0, std::min(kGgufMagic.size() - magic.size(), bytes.size())));
    }
    digest.update(bytes);
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

PartFile::PartFile(fs::path part, Sha256 digest, AppState* progress, bool copying,
                   std::uint64_t max_bytes)
    : part_(std::move(part)),
      digest_(std::move(digest)),
      progress_(progress),
      copying_(copying),
      max_bytes_(max_bytes) {}

std::string PartFile::too_large_text() const {
  return "файл больше " + std::to_string(max_bytes_) + " байт — это не тот файл";
}

std::uint64_t PartFile::resume_point(std::string identity, std::uint64_t total) {
  identity_ = std::move(identity);
  resume_from_ = 0;
  if (identity_.empty() || total == 0) return 0;
  if (read_small_file(part_identity_path(part_)) != identity_) return 0;
  const std::uint64_t length = file_size_or_zero(part_);
  if (length < total) resume_from_ = length;
  return resume_from_;
}

std::expected<void, std::string> PartFile::on_resumed(std::uint64_t start, std::uint64_t complete) {
  if (resume_from_ == 0 || start != resume_from_ || complete <= start) {
    return std::unexpected(std::string("the server sent another part of the file"));
  }
  if (complete > max_bytes_) return std::unexpected(too_large_text());
  fd_ = UniqueFd(::open(part_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd_) return std::unexpected("open(" + part_.string() + "): " + os_error_text(errno));
  created_ = true;
  if (auto read = read_back(part_, start, digest_, magic_); !read) {
    remove();
    return read;
  }
  total_ = complete;
  received_ = start;
  written_back_ = start;
  last_published_ = start;
  struct statvfs disk {};
  if (::fstatvfs(fd_.get(), &disk) == 0) {
    std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < total_ - start) {
      remove();
      return std::unexpected(disk_space_text(total_ - start, free));
    }
  }
  publish(true);
  return {};
}

void PartFile::keep_for_resume() {
  if (!created_ || identity_.empty()) return remove();
  fd_.close();
}

std::expected<void, std::string> PartFile::on_head(std::uint64_t total) {
  total_ = total;
  if (total_ > max_bytes_) return std::unexpected(too_large_text());
  fd_ = UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) return std::unexpected("create(" + part_.string() + "): " + os_error_text(errno));
  created_ = true;
  // The file is now the beginning of this one: a later attempt may go on
  // from its end.
  if (!identity_.empty()) {
    if (!write_file_durably(part_identity_path(part_), identity_)) identity_.clear();
  }
  // Measured after the truncation, so an earlier attempt's bytes count as
  // free.
  struct statvfs disk {};
  if (total_ != 0 && ::fstatvfs(fd_.get(), &disk) == 0) {
    std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < total_) {
      remove();
      return std::unexpected(disk_space_text(total_, free));
    }
  }
  // The size is known as soon as the head arrives; saying so at once lets
  // the interface show "0 of N" instead of a bare count for the first step.
  if (total_ != 0) publish(true);
  return {};
}

std::expected<void, std::string> PartFile::on_chunk(std::string_view chunk) {
  if (received_ + chunk.size() > max_bytes_) {
    remove();
    return std::unexpected(too_large_text());
  }
  if (auto written = write_all(fd_.get(), chunk); !written) {
    remove();
    return std::unexpected("write(" + part_.string() + "): " + written.error());
  }
  magic_.append(chunk.substr(0, std::min(kGgufMagic.size() - magic_.size(), chunk.size())));
  digest_.update(chunk);
  received_ += chunk.size();
  start_writeback();
  publish(false);
  return {};
}

bool PartFile::begins_like_gguf() const { return magic_ == kGgufMagic; }

std::expected<void, std::string> PartFile::flush() {
  if (const int error = flush_to_disk(fd_.get()); error != 0) {
    remove();
    return std::unexpected("sync(" + part_.string() + "): " + os_error_text(error));
  }
  fd_.close();
  return {};
}

void PartFile::remove() {
  fd_.close();
  if (created_) ::unlink(part_.c_str());
  if (!identity_.empty()) ::unlink(part_identity_path(part_).c_str());
  created_ = false;
}

// Only a head start for the disk: a failure here shows again, and is
// reported, at the flush that ends the file.
void PartFile::start_writeback() {
  if (received_ - written_back_ < kWritebackStepBytes) return;
#ifdef __linux__
  ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_),
                    static_cast<off_t>(received_ - written_back_), SYNC_FILE_RANGE_WRITE);
#endif
  written_back_ = received_;
}

void PartFile::publish(bool always) {
  if (!progress_) return;
  const bool step = received_ - last_published_ >= kProgressStepBytes;
  const bool complete = total_ != 0 && received_ >= total_;
  if (!always && !step && !complete) return;
  const std::uint8_t percent = progress_percent(received_, total_);
  set_model_status(*progress_, copying_ ? ModelStatus::copying_file(received_, total_, percent)
                                        : ModelStatus::downloading(received_, total_, percent));
  last_published_ = received_;
}

fs::path part_identity_path(const fs::path& part) { return part.string() + ".of"; }

fs::path part_path(const fs::path& final_path) {
  fs::path part = final_path;
  part.replace_extension(".gguf.part");
  return part;
}

std::expected<void, std::string> install_part(const fs::path& part, const fs::path& final_path,
                                              const std::optional<MarkerWrite>& marker) {
  const fs::path folder = final_path.parent_path();
  std::optional<fs::path> next;
  if (marker) {
    next = next_marker_path(marker->path);
    if (auto written = write_file_durably(*next, marker->text); !written) return written;
    flush_directory(folder);
  }
  if (std::rename(part.c_str(), final_path.c_str()) != 0) {
    const int error = errno;
    if (next) ::unlink(next->c_str());
    return std::unexpected(rename_text(part, final_path, error));
  }
  flush_directory(folder);
  if (!next) return {};
  // The model is in place; from here on a crash is completed at start-up,
  // and so is a failure of this rename (the ".next" stays).
  if (std::rename(next->c_str(), marker->path.c_str()) == 0) flush_directory(folder);
  return {};
}

void finish_interrupted_installs(const Env& env) {
  for (ModelTier tier : {ModelTier::small, ModelTier::medium}) {
    auto model = model_file_path(env, tier);
    if (model) finish_install(*model, marker_path(env, tier));
  }
  if (auto embed = embed_model_path(env)) finish_install(*embed, std::nullopt);
}

}  // namespace ardimon
