#include "app/setup.h"

#include <cstdio>
#include <cstdlib>

#include "base/build_config.h"
#include "base/data_folders.h"
#include "inference/runtime.h"
#include "models/catalogue.h"
#include "models/hub_catalogue.h"
#include "models/part_file.h"
#include "rag/builtin_texts.h"

namespace ardimon {

Backend::Backend(std::unique_ptr<Env> env_in, EventSink events, ModelServerConfig server)
    : env(std::move(env_in)),
      spawner(make_posix_spawner()),
      state(std::move(events)),
      models{state, *env, pool, std::move(server)} {}

CommandContext Backend::command_context() {
  return CommandContext{state, *env, pool, *spawner, models, kSiteHost};
}

namespace {

ModelServerConfig server_config(const SetupOptions& options) {
  ModelServerConfig config;
  config.base_url = options.model_server.value_or(model_base_url());
  config.extra_ca_file = options.ca_file;
  // The hub clients' usual mirror setting; a value that is not an https
  // address is not followed.
  auto endpoint = hub_endpoint_from(std::getenv("HF_ENDPOINT"));
  if (endpoint) config.hub_endpoint = std::move(*endpoint);
  if (!endpoint) std::fprintf(stderr, "ardimon: %s\n", endpoint.error().c_str());
  return config;
}

}  // namespace

std::expected<std::optional<DataFolderLock>, DataFolderLockFailure> lock_data_folder(
    const Env& env) {
  auto data = env.data_dir();
  if (!data) return std::nullopt;
  if (auto secured = secure_data_directory(*data); !secured) {
    return std::unexpected(DataFolderLockFailure{false, secured.error(), *data});
  }
  auto lock = take_data_folder_lock(*data);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::move(*lock);
}

std::expected<std::unique_ptr<Backend>, std::string> run_setup(SetupOptions options,
                                                               EventSink events) {
  if (auto backend = init_backend(options.env->backend_dir()); !backend) {
    return std::unexpected(std::move(backend.error()));
  }
  ModelServerConfig server = server_config(options);
  auto backend =
      std::make_unique<Backend>(std::move(options.env), std::move(events), std::move(server));
  // Before any job writes there: the first run's download would otherwise
  // make the folder with default modes. A failure shows at the first save.
  if (auto data = backend->env->data_dir()) secure_data_directory(*data);
  migrate_legacy_layout(*backend->env);
  finish_interrupted_installs(*backend->env);
  start_saved_knowledge(backend->models);
  start_model_preparation_at_start_up(backend->models);
  return backend;
}

}  // namespace ardimon
