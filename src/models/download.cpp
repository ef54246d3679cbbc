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
#include "inference/model_file_check.h"
#include "models/http_client.h"
#include "models/model_status.h"
#include "models/model_trial.h"
#include "models/part_file.h"
#include "models/sha256.h"

namespace ardimon {

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kManifestMaxBytes = 1048576;

// A listing of one revision is a few kilobytes.
constexpr std::size_t kListingMaxBytes = 4 * 1048576;

struct RemoteFile {
  std::string name;  // recorded in the marker
  std::string url;
  std::optional<std::string> expected_digest;
  std::uint64_t bytes = 0;  // 0: not known before the download
};

std::optional<ModelTier> tier_of(DownloadTarget target) {
  switch (target) {
    case DownloadTarget::small_model:
      return ModelTier::small;
    case DownloadTarget::medium_model:
      return ModelTier::medium;
    case DownloadTarget::embedding_model:
    case DownloadTarget::draft_model:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string default_name(DownloadTarget target) {
  if (target == DownloadTarget::draft_model) return default_draft_file_name();
  auto tier = tier_of(target);
  return tier ? default_file_name(*tier) : default_embed_file_name();
}

// How the downloaded file is tried: the draft answers as a chat model does.
ModelRole trial_role(DownloadTarget target) {
  return target == DownloadTarget::embedding_model ? ModelRole::embedding : ModelRole::chat;
}

bool from_hub(const ModelServerConfig& server) { return server.base_url.empty(); }

HubRole hub_role(DownloadTarget target) {
  switch (target) {
    case DownloadTarget::small_model:
      return HubRole::small;
    case DownloadTarget::medium_model:
      return HubRole::medium;
    case DownloadTarget::embedding_model:
      return HubRole::embed;
    case DownloadTarget::draft_model:
      return HubRole::draft;
  }
  return HubRole::small;
}

HttpGetOptions listing_options(const ModelServerConfig& server) {
  HttpGetOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.head_timeout = std::chrono::seconds(30);
  options.body_timeout = std::chrono::seconds(30);
  options.extra_ca_file = server.extra_ca_file;
  return options;
}

std::string describe(const HttpFailure& failure, const std::string& url);

// The catalogue's entry with its size and digest, from the revision's
// listing where the catalogue lacks either.
std::expected<HubFile, std::string> resolved_hub_file(const ModelServerConfig& server,
                                                      HubRole role) {
  const HubFile& file = server.catalogue.at(role);
  if (file.bytes != 0 && !file.sha256.empty()) return file;
  const std::string url = hub_listing_url(server.hub_endpoint, file);
  auto listing = http_get_text(url, listing_options(server), kListingMaxBytes);
  if (!listing) return std::unexpected(describe(listing.error(), url));
  auto completed = complete_from_listing(file, *listing);
  if (!completed) return std::unexpected("список файлов " + file.repo + ": " + completed.error());
  return completed;
}

// The entry with its digest, from the listing only when the catalogue has
// none.
std::expected<HubFile, std::string> hub_named_file(const ModelServerConfig& server, HubRole role) {
  const HubFile& file = server.catalogue.at(role);
  if (!file.sha256.empty()) return file;
  return resolved_hub_file(server, role);
}

std::expected<RemoteFile, std::string> hub_remote_file(const ModelServerConfig& server,
                                                       DownloadTarget target) {
  auto file = resolved_hub_file(server, hub_role(target));
  if (!file) return std::unexpected(file.error());
  return RemoteFile{file->file, hub_file_url(server.hub_endpoint, *file), file->sha256,
                    file->bytes};
}

RemoteFile manifest_remote_file(const ModelServerConfig& server,
                                const std::optional<ModelManifest>& manifest,
                                DownloadTarget target) {
  if (!manifest) return {default_name(target), server.base_url + default_name(target)};
  const std::optional<std::string>* name = &manifest->embed;
  const std::optional<std::string>* digest = &manifest->embed_h;
  if (target == DownloadTarget::small_model) {
    name = &manifest->small;
    digest = &manifest->small_h;
  } else if (target == DownloadTarget::medium_model) {
    name = &manifest->medium;
    digest = &manifest->medium_h;
  } else if (target == DownloadTarget::draft_model) {
    name = &manifest->draft;
    digest = &manifest->draft_h;
  }
  bool usable = name->has_value() && usable_file_name(**name);
  std::string chosen = usable ? **name : default_name(target);
  return {chosen, server.base_url + chosen, *digest};
}

std::expected<RemoteFile, std::string> remote_file(const ModelServerConfig& server,
                                                   DownloadTarget target) {
  if (from_hub(server)) return hub_remote_file(server, target);
  return manifest_remote_file(server, fetch_manifest(server), target);
}

// "DIGEST BYTES": what a kept ".part" must be the beginning of.
std::string identity_of(const RemoteFile& remote) {
  if (!remote.expected_digest || remote.bytes == 0) return "";
  return *remote.expected_digest + " " + std::to_string(remote.bytes);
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
    case HttpFailure::Stage::stopped:
      return failure.text;
  }
  return failure.text;
}

bool complete(const PartFile& body) { return body.total() == 0 || body.received() == body.total(); }

// A body that ended cleanly short of the size known beforehand was cut too
// (a proxy that closes a chunked answer early).
bool complete(const PartFile& body, const RemoteFile& remote) {
  return complete(body) && (remote.bytes == 0 || body.received() == remote.bytes);
}

std::string incomplete_text(const PartFile& body, std::uint64_t expected) {
  return "загрузка оборвалась: получено " + std::to_string(body.received()) + " из " +
         std::to_string(expected) + " байт (VPN/прокси?)";
}

std::string incomplete_text(const PartFile& body) { return incomplete_text(body, body.total()); }

// Completeness, then the digest.
std::expected<void, std::string> check_complete_and_digest(
    const PartFile& body, const std::optional<std::string>& expected_digest,
    const std::string& computed) {
  if (!complete(body)) return std::unexpected(incomplete_text(body));
  if (expected_digest && !same_digest(*expected_digest, computed)) {
    return std::unexpected("контрольная сумма не сошлась (ожидался " + *expected_digest +
                           ", получен " + computed + ") — файл повреждён");
  }
  return {};
}

// Completeness, then the digest, then the file's kind: a body that is not a
// GGUF file (an empty one, an error page served as 200) or whose tensor data
// does not fit in it (a body of unknown length cut short) never becomes the
// model, with or without a digest to catch it.
std::expected<void, std::string> check_body(PartFile& body, const std::filesystem::path& part,
                                            const RemoteFile& remote, const std::string& computed) {
  if (auto checked = check_complete_and_digest(body, remote.expected_digest, computed); !checked) {
    return checked;
  }
  if (!body.begins_like_gguf()) return std::unexpected(std::string("файл не похож на модель GGUF"));
  if (auto summary = read_gguf_summary(part); !summary) {
    return std::unexpected("файл модели обрезан или повреждён: " + summary.error().detail);
  }
  return {};
}

HttpGetOptions model_file_options(const ModelServerConfig& server) {
  HttpGetOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = server.body_read_timeout;
  options.extra_ca_file = server.extra_ca_file;
  options.progress_floor = server.progress_floor;
  return options;
}

// Whether the hub answers for the catalogue: the small file's revision
// lists it with the catalogue's size and digest. Without that an update
// check would offer files that cannot be had.
bool hub_lists_catalogue(const ModelServerConfig& server) {
  const HubFile& file = server.catalogue.at(HubRole::small);
  auto listing = http_get_text(hub_listing_url(server.hub_endpoint, file), listing_options(server),
                               kListingMaxBytes);
  return listing && complete_from_listing(file, *listing).has_value();
}

}  // namespace

DownloadTarget download_target_for(ModelTier tier) {
  return tier == ModelTier::medium ? DownloadTarget::medium_model : DownloadTarget::small_model;
}

std::optional<ModelManifest> fetch_manifest(const ModelServerConfig& server) {
  if (from_hub(server)) {
    if (!hub_lists_catalogue(server)) return std::nullopt;
    auto small = hub_named_file(server, HubRole::small);
    auto medium = hub_named_file(server, HubRole::medium);
    auto embed = hub_named_file(server, HubRole::embed);
    if (!small || !medium || !embed) return std::nullopt;
    ModelManifest manifest;
    manifest.small = small->file;
    manifest.small_h = small->sha256;
    manifest.medium = medium->file;
    manifest.medium_h = medium->sha256;
    manifest.embed = embed->file;
    manifest.embed_h = embed->sha256;
    return manifest;
  }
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
                                                     DownloadTarget target,
                                                     const DownloadControl& control) {
  const std::uint64_t cancels_before = control.cancel ? control.cancel->count() : 0;
  auto data = env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  auto dir = create_data_folder(*data, "models");
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path final_path = *dir / default_name(target);
  const std::filesystem::path part = part_path(final_path);

  std::optional<ModelTier> tier = tier_of(target);
  if (tier) set_model_status(state, ModelStatus::downloading(0, 0, 0));
  auto found = remote_file(server, target);
  if (!found) return std::unexpected(found.error());
  const RemoteFile& remote = *found;

  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  PartFile body(part, std::move(*digest), tier ? &state : nullptr, false,
                remote.bytes != 0 ? remote.bytes : UINT64_MAX);
  HttpGetOptions options = model_file_options(server);
  options.resume_from = body.resume_point(identity_of(remote), remote.bytes);
  if (const DownloadCancel* cancel = control.cancel) {
    options.cancelled = [cancel, cancels_before] { return cancel->count() != cancels_before; };
  }
  if (auto got = http_get(remote.url, options, body); !got) {
    // What arrived stays for the next attempt, which goes on from there.
    body.keep_for_resume();
    if (control.cancel && control.cancel->stopped_by_user(cancels_before)) {
      return std::unexpected(std::string(kDownloadStoppedText));
    }
    return std::unexpected(describe(got.error(), remote.url));
  }
  if (!complete(body, remote)) {
    body.keep_for_resume();
    return std::unexpected(incomplete_text(body, remote.bytes ? remote.bytes : body.total()));
  }
  std::string computed = body.finish_digest();
  if (auto flushed = body.flush(); !flushed) return flushed;
  if (auto checked = check_body(body, part, remote, computed); !checked) {
    body.remove();
    return checked;
  }
  const DownloadTrial trial = control.trial ? control.trial : try_downloaded_model;
  if (auto tried = trial(env, part, trial_role(target)); !tried) {
    body.remove();
    return tried;
  }
  std::optional<MarkerWrite> marker;
  if (tier) {
    auto path = marker_path(env, *tier);
    if (!path) return std::unexpected(std::string("cannot resolve AppLocalData path"));
    marker =
        MarkerWrite{*path, marker_text({std::string(tier_text(*tier)), remote.name, computed})};
  }
  if (auto placed = install_part(part, final_path, marker); !placed) {
    body.remove();
    return placed;
  }
  std::error_code ignored;
  std::filesystem::remove(part_identity_path(part), ignored);
  return {};
}

std::expected<void, std::string> download_checked_file(const ModelServerConfig& server,
                                                       const std::string& name,
                                                       const std::string& expected_digest,
                                                       std::uint64_t max_bytes,
                                                       const std::filesystem::path& part) {
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  PartFile body(part, std::move(*digest), nullptr, false, max_bytes);
  std::string url = server.base_url + name;
  if (auto got = http_get(url, model_file_options(server), body); !got) {
    body.remove();
    return std::unexpected(describe(got.error(), url));
  }
  std::string computed = body.finish_digest();
  auto checked = check_complete_and_digest(body, expected_digest, computed);
  if (checked) checked = body.flush();
  if (!checked) body.remove();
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
