// The setup step and the backend it builds: the parts every command and job
// of the process shares, created once at start-up.
//
// Thread contract: run_setup() is called once, on the main thread, before
// the shell handles any command. The Backend it returns is never destroyed
// (the shell keeps it until the process ends); its members carry their own
// thread contracts.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "base/app_state.h"
#include "base/data_folder_lock.h"
#include "base/env.h"
#include "base/worker_pool.h"
#include "links/process_spawner.h"
#include "models/model_lifecycle.h"

namespace ardimon {

struct Backend {
  Backend(std::unique_ptr<Env> env, EventSink events, ModelServerConfig server);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::unique_ptr<Env> env;
  WorkerPool pool;
  std::unique_ptr<ProcessSpawner> spawner;
  AppState state;
  ModelServices models;

  CommandContext command_context();
};

// Makes the data folder (owner only) and takes its lock before anything is
// written there. Fails when another running copy holds it, and when the
// folder cannot be made or cannot hold the lock (a folder, a link or an
// unreadable file in the lock file's place): a copy without the lock must
// not start. Only a data folder that cannot be found at all gives no lock;
// the first save then reports it.
std::expected<std::optional<DataFolderLock>, DataFolderLockFailure> lock_data_folder(
    const Env& env);

struct SetupOptions {
  std::unique_ptr<Env> env;
  // The model server to use instead of the built-in address, and an extra
  // trusted certificate authority for it (the development server's options).
  std::optional<std::string> model_server;
  std::optional<std::filesystem::path> ca_file;
};

// Initialises the inference backend (its failure stops start-up), creates the
// shared state with `events` as its event channel, converts an older model
// layout and starts, on the worker pool, reading the saved knowledge pack
// and the model preparation.
std::expected<std::unique_ptr<Backend>, std::string> run_setup(SetupOptions options,
                                                               EventSink events);

}  // namespace ardimon
