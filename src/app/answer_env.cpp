#include "app/answer_env.h"

#include "rag/builtin_texts.h"
#include "rag/retrieval.h"

namespace ardimon {

GenerationEnv app_generation_env(AppState& state, const Env& env,
                                 EnsureModelFn ensure_model_loaded) {
  return GenerationEnv{state, env, std::move(ensure_model_loaded),
                       [&env](const std::vector<std::string>& queries) {
                         return retrieve_passage_sources(queries, env.today());
                       },
                       builtin_prompt_texts};
}

}  // namespace ardimon
