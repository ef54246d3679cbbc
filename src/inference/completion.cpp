#include "inference/completion.h"

#include <algorithm>

#include "inference/generation.h"
#include "inference/prefix_state.h"
#include "inference/runtime.h"

namespace ardimon {
namespace {

constexpr std::uint64_t kMinContext = 2048;
constexpr const char* kPromptTooLongText =
    "Текст слишком длинный, чтобы модель прочла его целиком.";

bool stop_asked(const CompletionRequest& request) { return request.stop && request.stop(); }

std::expected<Completion, std::string> complete_with_model(const CompletionRequest& request,
                                                           llama_model* model) {
  auto tokens = request.prompt.tokens(model);
  if (!tokens) return std::unexpected(tokens.error());
  auto size = context_size_for(tokens->size(), request.max_tokens);
  if (!size) return std::unexpected(size.error());
  if (*size > std::max<std::uint64_t>(llama_model_n_ctx_train(model), kMinContext)) {
    return std::unexpected(std::string(kPromptTooLongText));
  }
  // Declared so that they are released in the order chain, batch, context.
  auto ctx = new_context(model, *size);
  if (!ctx) return std::unexpected(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(*size));
  const PromptStop stop = [&request] { return stop_asked(request); };
  auto last = decode_prompt_reusing(*ctx, batch, model, *tokens, {}, {}, stop);
  if (!last) return std::unexpected(last.error());
  if (!*last) return Completion{{}, true};
  SamplerChain chain;
  chain.add(llama_sampler_init_greedy());
  PieceDecoder decoder;
  Completion out;
  std::int32_t index = **last;
  auto position = static_cast<llama_pos>(tokens->size());
  for (std::uint32_t remaining = request.max_tokens; remaining > 0; --remaining) {
    if (stop_asked(request)) {
      out.stopped = true;
      return out;
    }
    const llama_token token = chain.sample(*ctx, index);
    if (is_end_of_generation(model, token)) break;
    auto piece = token_piece(model, token, decoder);
    if (!piece) return std::unexpected(piece.error());
    out.text += *piece;
    batch_clear(batch);
    if (auto added = batch_add(batch, token, position, true); !added) {
      return std::unexpected(added.error());
    }
    if (auto step = decode(*ctx, batch); !step) return std::unexpected(step.error());
    index = 0;
    ++position;
  }
  return out;
}

}  // namespace

std::expected<Completion, std::string> run_completion(const CompletionRequest& request) {
  if (stop_asked(request)) return Completion{{}, true};
  if (!backend_initialized()) return std::unexpected(std::string(kNoChatModelText));
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  llama_model* model = (**slot).get();
  if (!model) return std::unexpected(std::string(kNoChatModelText));
  return complete_with_model(request, model);
}

}  // namespace ardimon
