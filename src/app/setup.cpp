#include "app/setup.h"

#include "base/build_config.h"
#include "inference/runtime.h"
#include "models/catalogue.h"

namespace ardimon {

Backend::Backend(std::unique_ptr<Env> env_in, EventSink events)
    : env(std::move(env_in)), spawner(make_posix_spawner()), state(std::move(events)) {}

CommandContext Backend::command_context() {
  return CommandContext{state, *env, pool, *spawner, kSiteHost};
}

std::expected<std::unique_ptr<Backend>, std::string> run_setup(SetupOptions options,
                                                               EventSink events) {
  if (auto backend = init_backend(); !backend) return std::unexpected(std::move(backend.error()));
  auto backend = std::make_unique<Backend>(std::move(options.env), std::move(events));
  migrate_legacy_layout(*backend->env);
  return backend;
}

}  // namespace ardimon
