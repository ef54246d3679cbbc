#include "models/model_lifecycle.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "inference/runtime.h"
#include "inference/speculative.h"
#include "models/catalogue.h"
#include "models/knowledge_update.h"
#include "models/model_status.h"
#include "models/model_trial.h"
#include "models/sha256.h"
#include "rag/embeddings.h"
#include "records/records.h"

namespace ardimon {

namespace {

// Ends the process at once: static clean-up of the libraries (llama.cpp's
// backends among them) must not run after a model has been loaded.
void exit_at_once() { _exit(0); }

const std::optional<std::string>& manifest_name(const ModelManifest& manifest, ModelTier tier) {
  return tier == ModelTier::medium ? manifest.medium : manifest.small;
}

const std::optional<std::string>& manifest_digest(const ModelManifest& manifest, ModelTier tier) {
  return tier == ModelTier::medium ? manifest.medium_h : manifest.small_h;
}

std::optional<std::string> usable_manifest_name(const ModelManifest& manifest, ModelTier tier) {
  const auto& name = manifest_name(manifest, tier);
  if (name && usable_file_name(*name)) return name;
  return std::nullopt;
}

// A requested replacement: the new file is downloaded beside the installed
// one and moved over it only once verified. Gives the failure text when that
// fails; the caller announces it once the installed file serves, or reports
// it when that file does not load either. A shipped model is not replaced.
std::optional<std::string> replace_if_requested(ModelServices& services, ModelTier tier) {
  if (!services.replace_requested.exchange(false)) return std::nullopt;
  // A model shipped with the application is only ever read.
  auto local = find_local_model(services.env, tier);
  if (local && local != model_file_path(services.env, tier)) return std::nullopt;
  auto replaced = download_model_file(services.state, services.env, services.server,
                                      download_target_for(tier), {&services.downloads});
  if (replaced) return std::nullopt;
  return replaced.error();
}

std::expected<std::filesystem::path, std::string> find_or_download(ModelServices& services,
                                                                   ModelTier tier) {
  if (auto local = find_local_model(services.env, tier)) return *local;
  auto downloaded = download_model_file(services.state, services.env, services.server,
                                        download_target_for(tier), {&services.downloads});
  if (!downloaded) return std::unexpected(downloaded.error());
  auto file = model_file_path(services.env, tier);
  if (!file) return std::unexpected(std::string("cannot resolve AppLocalData path"));
  return *file;
}

// The installed file's digest: the marker's, or computed from the data
// directory's file and then recorded in a new marker.
std::optional<std::string> local_digest(const Env& env, ModelTier tier,
                                        const std::optional<LocalModel>& marker,
                                        const ModelManifest& manifest) {
  if (marker && !marker->hash.empty()) return marker->hash;
  auto installed = model_file_path(env, tier);
  if (!installed) return std::nullopt;
  auto computed = sha256_file_hex(*installed);
  if (!computed) return std::nullopt;
  std::string file = usable_manifest_name(manifest, tier).value_or(default_file_name(tier));
  write_marker(env, tier, file, *computed);
  return *computed;
}

// Frees the loaded model under the model lock, after asking a running
// generation to stop so that it lets go of the lock.
std::expected<void, std::string> unload_model(AppState& state) {
  state.stops.interrupt();
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  unload_draft();
  (*slot)->reset();
  return {};
}

// The old single-model layout's files in the data directory, which no
// candidate search reads any more; the tier's own file and marker stay
// until their replacement is in place, and shipped files are never touched.
void delete_legacy_files(const Env& env) {
  auto data = env.data_dir();
  if (!data) return;
  std::filesystem::path models = *data / "models";
  std::error_code ignored;
  for (const auto& file : {models / "main.gguf", models / "main.source"}) {
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace

void after_model_loaded(ModelServices& services) {
  std::call_once(services.once.embedding_preparation, [&services] {
    services.pool.spawn([&services] { prepare_embedding_model(services); });
  });
  std::call_once(services.once.exit_handler, [] { std::atexit(exit_at_once); });
}

FirstTimeActions& process_first_time_actions() {
  static FirstTimeActions actions;
  return actions;
}

std::expected<void, std::string> ensure_model_loaded(ModelServices& services) {
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  if (**slot) return {};
  ModelTier tier = resolve_tier(services.env);
  std::optional<std::string> replacement_failure = replace_if_requested(services, tier);
  auto file = find_or_download(services, tier);
  if (!file) return std::unexpected(file.error());
  if (is_listed_as_set_aside(services.env, *file)) {
    return std::unexpected(set_aside_text(SetAsideModel{ModelRole::chat, *file, std::nullopt}));
  }
  set_model_status(services.state, ModelStatus::loading());
  auto model = [&] {
    LoadSentinel loading(services.env, *file, ModelRole::chat);
    return load_model_file(*file);
  }();
  if (!model) return std::unexpected(replacement_failure.value_or(model.error()));
  **slot = std::move(*model);
  // The draft of faster answers goes with the chat model it was checked for.
  load_draft_for((**slot).get(), draft_model_for(services.env, tier),
                 services.env.installed_memory_bytes());
  after_model_loaded(services);
  // "The update failed, the installed model works" is true only now.
  if (replacement_failure) {
    try {
      services.state.emit(kModelUpdateFailedEvent, nlohmann::ordered_json(*replacement_failure));
    } catch (...) {
    }
  }
  return {};
}

void model_preparation_job(ModelServices& services) {
  auto loaded = ensure_model_loaded(services);
  if (!loaded) {
    set_model_status(services.state, ModelStatus::failed(loaded.error()));
    return;
  }
  // Decided before the ready status, which is the job's last word: whoever
  // waits for it may tear the services down at once.
  const ModelTier tier = resolve_tier(services.env);
  const bool fetch_draft = tier_uses_draft(tier) && load_fast_answers_setting(services.env) &&
                           !draft_model_for(services.env, tier);
  set_model_status(services.state, ModelStatus::ready());
  std::call_once(services.once.update_check,
                 [&services] { services.pool.spawn([&services] { check_for_update(services); }); });
  if (fetch_draft) services.pool.spawn([&services] { prepare_draft_model(services); });
}

namespace {

constexpr int kMostPreparations = 2;  // the running one and one behind it

// Takes a place for a new preparation; the count it had, or nothing when
// both places are taken.
std::optional<int> reserve_preparation(ModelServices& services) {
  int count = services.preparations.load();
  while (count < kMostPreparations) {
    if (services.preparations.compare_exchange_weak(count, count + 1)) return count;
  }
  return std::nullopt;
}

void spawn_preparation(ModelServices& services) {
  try {
    services.pool.spawn([&services] {
      model_preparation_job(services);
      services.preparations.fetch_sub(1);
    });
  } catch (...) {
    services.preparations.fetch_sub(1);
    throw;
  }
}

}  // namespace

bool start_model_preparation(ModelServices& services) {
  if (!reserve_preparation(services)) return false;
  spawn_preparation(services);
  return true;
}

void start_model_preparation_at_start_up(ModelServices& services) {
  if (!last_run_ended_in_a_load(services.env)) {
    start_model_preparation(services);
    return;
  }
  services.pool.spawn([&services] {
    bool chat_set_aside = false;
    for (const SetAsideModel& aside : set_aside_models_that_ended_last_run(services.env)) {
      if (aside.role != ModelRole::chat) continue;
      set_model_status(services.state, ModelStatus::failed(set_aside_text(aside)));
      chat_set_aside = true;
    }
    if (!chat_set_aside) start_model_preparation(services);
  });
}

namespace {

// The update the manifest offers for the installed model, if any. Run under
// the model lock: it may write the marker, which imports and downloads
// replace under that lock.
std::optional<std::string> offered_update(const Env& env, const ModelManifest& manifest) {
  ModelTier tier = resolve_tier(env);
  std::optional<LocalModel> marker = read_marker(env, tier);
  // The user's own file is no older version of the server's model.
  if (marker && marker->imported) return std::nullopt;
  auto local = local_digest(env, tier, marker, manifest);
  if (!local) return std::nullopt;
  if (const auto& digest = manifest_digest(manifest, tier)) {
    if (same_digest(*digest, *local)) return std::nullopt;
    return *digest;
  }
  auto name = usable_manifest_name(manifest, tier);
  if (marker && name && *name != marker->file) return *name;
  return std::nullopt;
}

// The vectors belong to one passage list: a reference put in use after the
// embedding model has built them gets its own (until then, words only).
void build_vectors_of_reference_in_use() {
  if (is_embedding_model_loaded()) ensure_passage_vectors();
}

void check_for_model_update(ModelServices& services, const ModelManifest& manifest) {
  std::optional<std::string> update;
  {
    auto slot = model_slot().lock();
    if (!slot) return;
    update = offered_update(services.env, manifest);
  }
  if (update) announce_update(services.state, *update);
}

}  // namespace

void check_for_update(ModelServices& services) {
  auto manifest = fetch_manifest(services.server);
  if (!manifest) return;
  check_for_model_update(services, *manifest);
  // A refused pack changes nothing; the next start tries again.
  auto updated = update_knowledge_pack(services.state, services.env, services.server, *manifest);
  if (updated && *updated) build_vectors_of_reference_in_use();
}

void start_saved_knowledge(ModelServices& services) {
  services.pool.spawn([&services] {
    if (use_saved_knowledge_pack(services.env)) build_vectors_of_reference_in_use();
  });
}

void prepare_embedding_model(ModelServices& services) {
  if (is_embedding_model_loaded()) return;
  auto file = find_local_embedding_model(services.env);
  if (!file) {
    auto downloaded = download_model_file(services.state, services.env, services.server,
                                          DownloadTarget::embedding_model);
    if (!downloaded) return;
    file = embed_model_path(services.env);
    if (!file) return;
  }
  if (is_listed_as_set_aside(services.env, *file)) return;
  {
    LoadSentinel loading(services.env, *file, ModelRole::embedding);
    load_embedding_model(services.env, *file);
  }
  // Still on the worker pool: questions meanwhile retrieve by words.
  ensure_passage_vectors();
}

void prepare_draft_model(ModelServices& services) {
  if (services.draft_preparing.exchange(true)) return;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{services.draft_preparing};
  if (!tier_uses_draft(resolve_tier(services.env))) return;
  if (!find_local_draft_model(services.env)) {
    // Faster answers are off unless the user turned them on: no file then.
    if (!load_fast_answers_setting(services.env)) return;
    auto downloaded = download_model_file(services.state, services.env, services.server,
                                          DownloadTarget::draft_model);
    if (!downloaded) return;
  }
  auto slot = model_slot().lock();
  if (!slot || !**slot) return;
  // The chat model in the slot is the tier's only when the tier has not
  // changed since; a reload brings its own draft.
  const ModelTier tier = resolve_tier(services.env);
  if (!tier_uses_draft(tier)) return;
  {
    auto draft = draft_slot().lock();
    if (!draft || (*draft)->model) return;
  }
  load_draft_for((**slot).get(), draft_model_for(services.env, tier),
                 services.env.installed_memory_bytes());
}

void cancel_download(ModelServices& services) { services.downloads.stop_by_user(); }

void retry_model_load(ModelServices& services) {
  // A download that is stuck would keep the job behind waiting for ever.
  services.downloads.cancel_running();
  auto ahead = reserve_preparation(services);
  if (!ahead) return;
  set_model_status(services.state, ModelStatus::loading());
  spawn_preparation(services);
}

std::expected<void, std::string> reload_model(ModelServices& services) {
  services.downloads.cancel_running();
  if (auto unloaded = unload_model(services.state); !unloaded) return unloaded;
  set_model_status(services.state, ModelStatus::loading());
  start_model_preparation(services);
  return {};
}

std::expected<void, std::string> update_model(ModelServices& services) {
  services.downloads.cancel_running();
  if (auto unloaded = unload_model(services.state); !unloaded) return unloaded;
  delete_legacy_files(services.env);
  services.replace_requested.store(true);
  if (auto pending = services.state.pending_update.lock()) (*pending)->reset();
  return {};
}

void reload_model_async(ModelServices& services, CommandReply reply) {
  services.state.stops.interrupt();
  services.downloads.cancel_running();
  services.pool.spawn([&services, reply = std::move(reply)] { reply(reload_model(services)); });
}

void update_model_async(ModelServices& services, CommandReply reply) {
  services.state.stops.interrupt();
  services.downloads.cancel_running();
  services.pool.spawn([&services, reply = std::move(reply)] { reply(update_model(services)); });
}

}  // namespace ardimon
