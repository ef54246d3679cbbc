// Bringing the main model from nothing to ready: ensure_model_loaded (find
// or download, then load under the model lock), the preparation job that
// publishes its outcome, the once-per-process follow-ups (update check of
// the model and the knowledge pack,
// embedding-model preparation, exit handler) and the commands that retry,
// reload or replace the model.
//
// Thread contract: every function may be called from any thread. The model
// lock of model_slot() is held across a download and the load, so callers
// that must not block (the interface thread) use retry_model_load and the
// *_async commands, which do their waiting on the worker pool. A
// ModelServices object must outlive every job started with it; the app owns
// one for the whole process.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "base/app_state.h"
#include "base/env.h"
#include "base/worker_pool.h"
#include "models/download.h"

namespace ardimon {

// Actions taken at most once: starting the update check after the first
// ready status, and starting the embedding-model preparation and installing
// the exit handler after the first successful load.
struct FirstTimeActions {
  std::once_flag update_check;
  std::once_flag embedding_preparation;
  std::once_flag exit_handler;
};

// The process's own set; every ModelServices uses it unless told otherwise.
FirstTimeActions& process_first_time_actions();

// Everything the model jobs and commands need.
struct ModelServices {
  AppState& state;
  const Env& env;
  WorkerPool& pool;
  ModelServerConfig server;
  FirstTimeActions& once = process_first_time_actions();
  // Set by update_model: the next preparation downloads the tier's model
  // beside the installed one, which stays until the new file is verified.
  std::atomic<bool> replace_requested{false};
  // Preparation jobs started and not yet ended: at most one running and one
  // waiting behind it; later requests join the waiting one.
  std::atomic<int> preparations{0};
  // The main model's downloads; an import, a retry, a reload (a tier switch)
  // and an update cancel the one running, which holds the model lock.
  DownloadCancel downloads;
  // Whether a draft preparation runs: one at a time fetches the file.
  std::atomic<bool> draft_preparing{false};
};

// Sent when a requested replacement could not be downloaded and the
// installed model was kept; the payload is the download's failure text.
inline constexpr const char* kModelUpdateFailedEvent = "model-update-failed";

using CommandReply = std::function<void(std::expected<void, std::string>)>;

// Makes sure the current tier's model is in model_slot(), downloading it
// when no local file exists or a replacement was requested. Publishes
// downloading and loading, never ready or failed. Fails with the download's or the load's text, or
// "poisoned lock: another task failed inside".
std::expected<void, std::string> ensure_model_loaded(ModelServices& services);

// After a model was put into model_slot(): the first time, starts the
// embedding model's preparation and installs the exit handler that keeps
// library clean-up from running at exit.
void after_model_loaded(ModelServices& services);

// Runs ensure_model_loaded and publishes ready or failed; after the first
// ready status starts check_for_update once, and after each ready status of
// a tier whose answers use the draft, with faster answers on, starts
// prepare_draft_model.
void model_preparation_job(ModelServices& services);

// Hands model_preparation_job to the worker pool, unless one already waits
// behind the running one: that one will do, so nothing more is started.
// True when a job was started.
bool start_model_preparation(ModelServices& services);

// At start-up: when the last run ended in the middle of a model's load, the
// model is first tried in a process of its own on the worker pool, and one
// that ends that too is set aside (model_trial.h) with the failed status
// saying so and how to choose another; no preparation starts then, so an
// aborting file never ends start after start. Otherwise, or for a file that
// passes, start_model_preparation.
void start_model_preparation_at_start_up(ModelServices& services);

// Announces a newer model on the server for the current tier, if any, and
// puts a newer knowledge pack in use (update_knowledge_pack). Silent on
// every failure.
void check_for_update(ModelServices& services);

// At start-up, on the worker pool: the saved knowledge pack, if sound and
// newer than the built-in documents, becomes the reference.
void start_saved_knowledge(ModelServices& services);

// Finds or downloads the embedding model, hands it to retrieval and builds
// the passage vectors (retrieval goes by words until they are ready).
// Silent on every failure.
void prepare_embedding_model(ModelServices& services);

// For a tier whose answers use the draft and that has no draft file yet,
// when the user turned faster answers on (`fastAnswers`, records.h):
// downloads the draft quietly (no statuses) and, while such a chat model is
// loaded, loads it beside it under the model lock. Silent on every failure
// (no connection, a damaged or refused file): answers then go the plain
// way. Returns at once when another preparation of the draft runs.
void prepare_draft_model(ModelServices& services);

// Command retry_model_load: publishes loading and starts a preparation job.
// While a preparation runs it queues at most one job behind it, and calls
// in between join that one; a download in progress is cancelled and the
// job behind it starts it again (from where it was, when it can resume).
void retry_model_load(ModelServices& services);

// Command cancel_download: stops the main model's download under way (it
// fails with kDownloadStoppedText, its bytes kept to continue from);
// nothing when none runs.
void cancel_download(ModelServices& services);

// Command reload_model: interrupts the answers asked so far, unloads the model, publishes
// loading and starts a preparation job. Waits for the model lock.
std::expected<void, std::string> reload_model(ModelServices& services);

// Command update_model: interrupts the answers asked so far and a running
// download, unloads the model, asks the next
// preparation to replace the current tier's file and clears the pending
// update. Waits for the model lock. The status is left as it was, and the
// installed file stays until its replacement has been verified; when the
// replacement fails, the installed file is loaded again.
std::expected<void, std::string> update_model(ModelServices& services);

// reload_model / update_model with the answers interrupted at once and the
// wait for the model lock on the worker pool; `reply` gets the same outcome
// there (the caller posts it back to its own thread).
void reload_model_async(ModelServices& services, CommandReply reply);
void update_model_async(ModelServices& services, CommandReply reply);

}  // namespace ardimon
