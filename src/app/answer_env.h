// The answer path's wiring: the generation environment every way of asking
// the app a question uses (the `generate` command and ardimon-ask), with the
// built-in reference's retrieval and the built-in instruction texts.
//
// Thread contract: app_generation_env() is a plain function; the returned
// environment refers to `state` and `env`, which must outlive it, and its
// callables are safe from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/app_state.h"
#include "base/env.h"
#include "inference/generation.h"

namespace ardimon {

using EnsureModelFn = std::function<std::expected<void, std::string>()>;

// Retrieval dates its warnings by env.today(); `ensure_model_loaded` runs
// before the model lock is taken (empty: the model is already in the slot).
GenerationEnv app_generation_env(AppState& state, const Env& env,
                                 EnsureModelFn ensure_model_loaded);

}  // namespace ardimon
