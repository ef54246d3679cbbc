// A model file on its way in, for a download and an import alike: the
// ".gguf.part" file it is written into (digest, progress, free space), and
// installing it together with its marker so that a crash at any moment
// leaves either the old model and marker or the new ones.
//
// Thread contract: a PartFile belongs to the one thread that fills it (its
// digest runs on a thread of its own inside). install_part and
// finish_interrupted_installs must not run at the same time for the same
// file: installs run under the model lock, and the clean-up runs at
// start-up before any job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_state.h"
#include "base/env.h"
#include "base/unique_fd.h"
#include "models/http_client.h"
#include "models/sha256.h"

namespace ardimon {

// A progress status is published at least this many bytes after the last.
inline constexpr std::uint64_t kProgressStepBytes = 8388608;

// Created (or truncated: an earlier attempt's bytes then count as free) by
// on_head, which also refuses a size that does not fit on the disk; fed by
// on_chunk, the digest taken on a second thread. A write, flush or space
// failure deletes the file: on a full disk a multi-gigabyte remnant would
// keep every later save from working. With `progress`, downloading statuses
// are published (copying ones when `copying`). A body beyond `max_bytes`,
// announced or received, is refused and its file deleted.
class PartFile final : public HttpBodyReceiver {
 public:
  PartFile(std::filesystem::path part, Sha256 digest, AppState* progress, bool copying,
           std::uint64_t max_bytes = UINT64_MAX);

  // `total` 0: the size is unknown. Starts the file over, also after an
  // earlier attempt (a server that ignored the range asked for).
  std::expected<void, std::string> on_head(std::uint64_t total) override;
  // Continues the earlier attempt's bytes, which are read back into the
  // digest first: only from exactly where they end and of the size known.
  std::expected<void, std::string> on_resumed(std::uint64_t start, std::uint64_t complete) override;

  // A download that can continue later: `identity` names the file (its
  // digest and size) and is kept beside the ".part" as "<part>.of" once the
  // body begins. Gives the length to ask for next, when the ".part" holds
  // a beginning of that same file (shorter than `total`), else 0.
  std::uint64_t resume_point(std::string identity, std::uint64_t total);
  // Closes the file and keeps what arrived, for a later attempt to continue.
  void keep_for_resume();
  std::expected<void, std::string> on_chunk(std::string_view chunk) override;

  std::uint64_t received() const { return received_; }
  std::uint64_t total() const { return total_; }
  bool begins_like_gguf() const;
  // Call once, after the last chunk.
  std::string finish_digest() { return digest_.finish_hex(); }
  // The bytes to the disk and the file closed.
  std::expected<void, std::string> flush();
  // Deletes the file, if on_head created it.
  void remove();

 private:
  void start_writeback();
  void publish(bool always);
  std::string too_large_text() const;

  std::filesystem::path part_;
  BackgroundSha256 digest_;
  AppState* progress_;
  bool copying_;
  std::uint64_t max_bytes_;
  UniqueFd fd_;
  bool created_ = false;
  std::string magic_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t last_published_ = 0;
  std::uint64_t written_back_ = 0;
  std::string identity_;
  std::uint64_t resume_from_ = 0;
};

// "<model>.gguf.part.of": what a resumable ".part" is the beginning of.
std::filesystem::path part_identity_path(const std::filesystem::path& part);

// "<model>.gguf.part" beside `final_path`.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// A marker to be written with its model.
struct MarkerWrite {
  std::filesystem::path path;
  std::string text;
};

// Moves the flushed `part` over `final_path`. With a marker: the new marker
// is first written and flushed beside the old one as "<marker>.next", then
// the model is renamed, then the marker; each step is flushed to the disk.
// A crash before the model's rename leaves the ".part" (and perhaps a
// ".next"); after it, only the ".next": finish_interrupted_installs undoes
// the first and completes the second.
std::expected<void, std::string> install_part(const std::filesystem::path& part,
                                              const std::filesystem::path& final_path,
                                              const std::optional<MarkerWrite>& marker);

// At start-up, in the data directory's models folder: a "<marker>.next"
// whose model's ".part" is gone is renamed over the marker, any other
// ".next" and every "<marker>.tmp" is deleted, and so is every ".part" but
// the beginning of a download (one with its ".part.of"), which the next
// download continues.
void finish_interrupted_installs(const Env& env);

}  // namespace ardimon
