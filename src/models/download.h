// Fetching the model server's manifest and downloading one model file into
// the data directory: streamed into a ".gguf.part" file (part_file.h) while
// its SHA-256 is computed, flushed, checked for completeness, against the
// manifest's digest, for the GGUF signature and for tensor data that fits in
// the file, tried in a child process (model_trial.h), and installed together
// with its marker (for a main model). A download that does not fit on the
// disk fails before writing; a failed one deletes its ".part". A download
// fails when its body brings less than the server's progress floor over a
// minute, and when the caller's DownloadCancel is pulled.
//
// Thread contract: blocking; run on a worker thread, never on the interface
// thread. Downloads of different targets may run at the same time (they
// never share a file); the caller serialises downloads of one target.
// DownloadCancel::cancel_running may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/app_state.h"
#include "base/env.h"
#include "inference/trial_process.h"
#include "models/catalogue.h"
#include "models/http_client.h"
#include "models/hub_catalogue.h"

namespace ardimon {

// Where the model files come from and how long a model body may go silent.
// With a model server (`base_url`), its manifest names the files; without
// one, the built-in hub catalogue (hub_catalogue.h) does, and the files come
// from the hub at `hub_endpoint`.
struct ModelServerConfig {
  std::string base_url;  // absolute https address ending with "/", or ""
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds body_read_timeout{30000};
  // A body that brings less than this is stuck, however alive it looks.
  ProgressFloor progress_floor;
  std::string hub_endpoint{kDefaultHubEndpoint};  // https, no trailing "/"
  HubCatalogue catalogue = builtin_hub_catalogue();
};

// The draft model of faster answers is fetched like the embedding model:
// no statuses, no marker.
enum class DownloadTarget { small_model, medium_model, embedding_model, draft_model };

// Lets other threads end the downloads running now: a download notes the
// count of cancels when it begins and gives up once the count has moved on.
class DownloadCancel {
 public:
  void cancel_running() { cancels_.fetch_add(1); }
  // The user's own stop: the download then fails with kDownloadStoppedText.
  void stop_by_user() { user_stop_.store(cancels_.fetch_add(1) + 1); }
  std::uint64_t count() const { return cancels_.load(); }
  // Whether the user stopped a download that began at count `since`.
  bool stopped_by_user(std::uint64_t since) const { return user_stop_.load() > since; }

 private:
  std::atomic<std::uint64_t> cancels_{0};
  std::atomic<std::uint64_t> user_stop_{0};  // the count the user's last stop made
};

// The failure of a download the user stopped (cancel_download).
inline constexpr const char* kDownloadStoppedText = "скачивание остановлено по вашей просьбе";

// How a complete download is tried before it is installed: nothing, or the
// failure text (try_downloaded_model, model_trial.h, runs the file in a
// process of its own).
using DownloadTrial = std::expected<void, std::string> (*)(const Env& env,
                                                           const std::filesystem::path& part,
                                                           ModelRole role);

struct DownloadControl {
  const DownloadCancel* cancel = nullptr;
  DownloadTrial trial = nullptr;  // nothing: try_downloaded_model
};

DownloadTarget download_target_for(ModelTier tier);

// The manifest at base_url + "model-manifest.json", or nothing on any
// failure (no connection, an error status, a body that is not a manifest).
// Without a model server: the hub catalogue's names and digests (the
// revision's listing supplies a digest the catalogue lacks), or nothing
// when that listing cannot be had.
std::optional<ModelManifest> fetch_manifest(const ModelServerConfig& server);

// "Не хватает места на диске: нужно N, свободно M": each size in МБ below
// one gibibyte and in ГБ from it, with one decimal and a decimal comma. The
// failure of a download or an import that cannot fit.
std::string disk_space_text(std::uint64_t needed, std::uint64_t available);

// Downloads `target` into its fixed place in the data directory. Main-model
// targets publish downloading statuses and write the tier's marker. When the
// file's digest and size are known beforehand (always from the hub), a cut
// download keeps its ".part" and the next attempt continues it with a Range
// request; a digest mismatch or a file that is not a model starts over.
// With `cancelled`, the transfer stops within a second of it becoming true
// and the download fails with kDownloadCancelledText, keeping what
// arrived for the next attempt when the file can be continued.
std::expected<void, std::string> download_model_file(AppState& state, const Env& env,
                                                     const ModelServerConfig& server,
                                                     DownloadTarget target,
                                                     const DownloadControl& control = {});

// Downloads base_url + `name` into `part` (created or truncated) through the
// same checks as a model: complete, matching `expected_digest`, at most
// `max_bytes`, flushed to disk. The caller checks the contents and renames
// it into place; on any failure `part` is removed and nothing else changes.
std::expected<void, std::string> download_checked_file(const ModelServerConfig& server,
                                                       const std::string& name,
                                                       const std::string& expected_digest,
                                                       std::uint64_t max_bytes,
                                                       const std::filesystem::path& part);

}  // namespace ardimon
