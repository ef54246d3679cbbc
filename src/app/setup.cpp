#include "app/setup.h"

namespace ardimon {

Backend::Backend(std::unique_ptr<Env> env_in, EventSink events)
    : env(std::move(env_in)), state(std::move(events)) {}

CommandContext Backend::command_context() { return CommandContext{state, *env, pool}; }

std::expected<std::unique_ptr<Backend>, std::string> run_setup(SetupOptions options,
                                                               EventSink events) {
  return std::make_unique<Backend>(std::move(options.env), std::move(events));
}

}  // namespace ardimon
