#include "models/download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/data_folders.h"
#include "base/durable_write.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "models/http_client.h"
#include "models/model_status.h"
#include "models/sha256.h"

namespace ardimon {

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kManifestMaxBytes = 1048576;

// Every GGUF file begins with these four bytes.
constexpr std::string_view kGgufMagic = "GGUF";

// How much written body is handed to the disk at a time while the download
// runs, so the closing fsync finds little left to write.
constexpr std::uint64_t kWritebackStepBytes = 8 * 1048576;

struct RemoteFile {
  std::string name;
  std::optional<std::string> expected_digest;
};

std::optional<ModelTier> tier_of(DownloadTarget target) {
  switch (target) {
    case DownloadTarget::small_model:
      return ModelTier::small;
    case DownloadTarget::medium_model:
      return ModelTier::medium;
    case DownloadTarget::embedding_model:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string default_name(DownloadTarget target) {
  auto tier = tier_of(target);
  return tier ? default_file_name(*tier) : default_embed_file_name();
}

RemoteFile remote_file(const std::optional<ModelManifest>& manifest, DownloadTarget target) {
  if (!manifest) return {default_name(target), std::nullopt};
  const std::optional<std::string>* name = &manifest->embed;
  const std::optional<std::string>* digest = &manifest->embed_h;
  if (target == DownloadTarget::small_model) {
    name = &manifest->small;
    digest = &manifest->small_h;
  } else if (target == DownloadTarget::medium_model) {
    name = &manifest->medium;
    digest = &manifest->medium_h;
  }
  bool usable = name->has_value() && usable_file_name(**name);
  return {usable ? **name : default_name(target), *digest};
}

std::uint8_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  // 128-bit so that a huge announced size cannot overflow the product.
  unsigned __int128 part = std::min(downloaded, total);
  return static_cast<std::uint8_t>(part * 100 / total);
}

std::string describe(const HttpFailure& failure, const std::string& url) {
  switch (failure.stage) {
    case HttpFailure::Stage::client:
      return "http client: " + failure.text;
    case HttpFailure::Stage::request:
      return "GET " + url + ": " + failure.text;
    case HttpFailure::Stage::body:
      return "read body: " + failure.text;
    case HttpFailure::Stage::receiver:
      return failure.text;
  }
  return failure.text;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Streams the body into the ".part" file, counting as it goes; the digest is
// taken on a second thread, in order, while the next chunks arrive. The file
// is created only once the response is known to be good, so an error status
// leaves an earlier ".part" untouched. A download that cannot fit, or whose
// write or flush fails, deletes its ".part": on a full disk a multi-gigabyte
// remnant would keep every later save from working.
class PartFileReceiver final : public HttpBodyReceiver {
 public:
  // A body beyond `max_bytes` (announced or received) is refused.
  PartFileReceiver(std::filesystem::path part, Sha256 digest, AppState* progress,
                   std::uint64_t max_bytes = UINT64_MAX)
      : part_(std::move(part)),
        digest_(std::move(digest)),
        progress_(progress),
        max_bytes_(max_bytes) {}

  std::expected<void, std::string> on_head(std::uint64_t total) override {
    total_ = total;
    if (total_ > max_bytes_) return std::unexpected(too_large_text());
    fd_ = UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected("create(" + part_.string() + "): " + os_error_text(errno));
    // Measured after the truncation, so an earlier attempt's bytes count as
    // free.
    struct statvfs disk {};
    if (total_ != 0 && ::fstatvfs(fd_.get(), &disk) == 0) {
      std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
      if (free < total_) {
        remove_part();
        return std::unexpected(disk_space_text(total_, free));
      }
    }
    publish_announced_size();
    return {};
  }

  std::expected<void, std::string> on_chunk(std::string_view chunk) override {
    if (downloaded_ + chunk.size() > max_bytes_) {
      remove_part();
      return std::unexpected(too_large_text());
    }
    if (auto written = write_all(fd_.get(), chunk); !written) {
      remove_part();
      return std::unexpected("write(" + part_.string() + "): " + written.error());
    }
    keep_magic(chunk);
    digest_.update(chunk);
    downloaded_ += chunk.size();
    start_writeback();
    publish_progress();
    return {};
  }

  std::uint64_t downloaded() const { return downloaded_; }
  std::uint64_t total() const { return total_; }
  bool begins_like_gguf() const { return magic_ == kGgufMagic; }
  std::string finish_digest() { return digest_.finish_hex(); }

  std::expected<void, std::string> flush() {
    if (const int error = flush_to_disk(fd_.get()); error != 0) {
      remove_part();
      return std::unexpected("sync(" + part_.string() + "): " + os_error_text(error));
    }
    fd_.close();
    return {};
  }

 private:
  std::string too_large_text() const {
    return "файл больше " + std::to_string(max_bytes_) + " байт — это не тот файл";
  }

  void remove_part() {
    fd_.close();
    ::unlink(part_.c_str());
  }

  void keep_magic(std::string_view chunk) {
    std::size_t wanted = kGgufMagic.size() - magic_.size();
    magic_.append(chunk.substr(0, std::min(wanted, chunk.size())));
  }

  // Only a head start for the disk: a failure here shows again, and is
  // reported, at the flush that ends the download.
  void start_writeback() {
    if (downloaded_ - written_back_ < kWritebackStepBytes) return;
#ifdef __linux__
    ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_),
                      static_cast<off_t>(downloaded_ - written_back_), SYNC_FILE_RANGE_WRITE);
#endif
    written_back_ = downloaded_;
  }

  // The size is known as soon as the head arrives; saying so at once lets
  // the interface show "0 of N" instead of a bare count for the first step.
  void publish_announced_size() {
    if (!progress_ || total_ == 0) return;
    set_model_status(*progress_, ModelStatus::downloading(0, total_, 0));
  }

  void publish_progress() {
    if (!progress_) return;
    bool step = downloaded_ - last_published_ >= kProgressStepBytes;
    bool complete = total_ != 0 && downloaded_ >= total_;
    if (!step && !complete) return;
    set_model_status(*progress_, ModelStatus::downloading(downloaded_, total_,
                                                          progress_percent(downloaded_, total_)));
    last_published_ = downloaded_;
  }

  std::filesystem::path part_;
  BackgroundSha256 digest_;
  AppState* progress_;
  std::uint64_t max_bytes_;
  UniqueFd fd_;
  std::string magic_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_published_ = 0;
  std::uint64_t written_back_ = 0;
};

// Completeness, then the digest.
std::expected<void, std::string> check_complete_and_digest(
    PartFileReceiver& body, const std::optional<std::string>& expected_digest,
    const std::string& computed) {
  if (body.total() != 0 && body.downloaded() != body.total()) {
    return std::unexpected("загрузка оборвалась: получено " + std::to_string(body.downloaded()) +
                           " из " + std::to_string(body.total()) + " байт (VPN/прокси?)");
  }
  if (expected_digest && !same_digest(*expected_digest, computed)) {
    return std::unexpected("контрольная сумма не сошлась (ожидался " + *expected_digest +
                           ", получен " + computed + ") — файл повреждён");
  }
  return {};
}

// Completeness, then the digest, then the file's kind: a body that is not a
// GGUF file (an empty one, an error page served as 200) never becomes the
// model, with or without a digest to catch it.
std::expected<void, std::string> check_body(PartFileReceiver& body, const RemoteFile& remote,
                                            const std::string& computed) {
  if (auto checked = check_complete_and_digest(body, remote.expected_digest, computed); !checked) {
    return checked;
  }
  if (!body.begins_like_gguf()) return std::unexpected(std::string("файл не похож на модель GGUF"));
  return {};
}

std::expected<void, std::string> move_into_place(PartFileReceiver& body,
                                                 const std::filesystem::path& part,
                                                 const std::filesystem::path& final_path) {
  if (auto flushed = body.flush(); !flushed) return flushed;
  if (std::rename(part.c_str(), final_path.c_str()) != 0) {
    return std::unexpected("rename(" + part.string() + " -> " + final_path.string() +
                           "): " + os_error_text(errno));
  }
  flush_directory(final_path.parent_path());
  return {};
}

HttpGetOptions model_file_options(const ModelServerConfig& server) {
  HttpGetOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = server.body_read_timeout;
  options.extra_ca_file = server.extra_ca_file;
  return options;
}

}  // namespace

DownloadTarget download_target_for(ModelTier tier) {
  return tier == ModelTier::medium ? DownloadTarget::medium_model : DownloadTarget::small_model;
}

std::optional<ModelManifest> fetch_manifest(const ModelServerConfig& server) {
  HttpGetOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.head_timeout = std::chrono::seconds(30);
  options.body_timeout = std::chrono::seconds(30);
  options.extra_ca_file = server.extra_ca_file;
  auto body = http_get_text(server.base_url + "model-manifest.json", options, kManifestMaxBytes);
  if (!body) return std::nullopt;
  return parse_manifest(*body);
}

std::expected<void, std::string> download_model_file(AppState& state, const Env& env,
                                                     const ModelServerConfig& server,
                                                     DownloadTarget target) {
  auto data = env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  auto dir = create_data_folder(*data, "models");
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path final_path = *dir / default_name(target);
  std::filesystem::path part = final_path;
  part.replace_extension(".gguf.part");

  std::optional<ModelTier> tier = tier_of(target);
  if (tier) set_model_status(state, ModelStatus::downloading(0, 0, 0));
  RemoteFile remote = remote_file(fetch_manifest(server), target);

  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  PartFileReceiver body(part, std::move(*digest), tier ? &state : nullptr);
  std::string url = server.base_url + remote.name;
  if (auto got = http_get(url, model_file_options(server), body); !got) {
    return std::unexpected(describe(got.error(), url));
  }
  std::string computed = body.finish_digest();
  if (auto checked = check_body(body, remote, computed); !checked) return checked;
  if (auto placed = move_into_place(body, part, final_path); !placed) return placed;
  if (tier) write_marker(env, *tier, remote.name, computed);
  return {};
}

std::expected<void, std::string> download_checked_file(const ModelServerConfig& server,
                                                       const std::string& name,
                                                       const std::string& expected_digest,
                                                       std::uint64_t max_bytes,
                                                       const std::filesystem::path& part) {
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  PartFileReceiver body(part, std::move(*digest), nullptr, max_bytes);
  std::string url = server.base_url + name;
  if (auto got = http_get(url, model_file_options(server), body); !got) {
    return std::unexpected(describe(got.error(), url));
  }
  std::string computed = body.finish_digest();
  auto checked = check_complete_and_digest(body, expected_digest, computed);
  if (checked) checked = body.flush();
  if (!checked) ::unlink(part.c_str());
  return checked;
}

namespace {

// One decimal with a decimal comma: 5905580032 -> "5,5 ГБ", 8 MiB -> "8,0 МБ".
// From 1000 MiB on the size is in ГБ, so no size reads as "1024,0 МБ".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const bool gigabytes = bytes >= 1000ull << 20;
  const double value =
      static_cast<double>(bytes) / static_cast<double>(gigabytes ? kGiB : 1ull << 20);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string shown(text);
  for (char& c : shown) c = c == '.' ? ',' : c;
  return shown + (gigabytes ? " ГБ" : " МБ");
}

}  // namespace

std::string disk_space_text(std::uint64_t needed, std::uint64_t available) {
  return "Не хватает места на диске: нужно " + size_text(needed) + ", свободно " +
         size_text(available);
}

}  // namespace ardimon
