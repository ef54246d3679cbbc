#include "inference/generation.h"

#include <algorithm>
#include <climits>

#include "inference/prefix_state.h"
#include "inference/prompt.h"
#include "inference/runtime.h"

namespace ardimon {
namespace {

constexpr std::uint32_t kMinContext = 2048;
constexpr std::uint32_t kContextHeadroom = 64;
constexpr const char* kUnloadedText = "модель была выгружена во время генерации";

// Penalties and DRY always; then either seeded random sampling or greedy.
SamplerChain answer_sampler_chain(const llama_model* model, std::optional<std::uint32_t> seed) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  SamplerChain chain;
  chain.add(llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 256, 1.1f, 0.0f, 0.0f));
  // The penalty range covers the model's whole trained context (llama.cpp
  // takes the length itself rather than -1 for "everything").
  const char* breakers[] = {"\n"};
  chain.add(
      llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2, llama_model_n_ctx_train(model), breakers, 1));
  if (!seed) {
    chain.add(llama_sampler_init_greedy());
    return chain;
  }
  chain.add(llama_sampler_init_top_k(40));
  chain.add(llama_sampler_init_top_p(0.95f, 1));
  chain.add(llama_sampler_init_temp(0.7f));
  chain.add(llama_sampler_init_dist(*seed));
  return chain;
}

// A failing event sink does not stop the answer.
void emit_piece(const AppState& state, const std::string& piece) {
  try {
    state.emit(kGenerationTokenEvent, nlohmann::ordered_json(piece));
  } catch (...) {
  }
}

struct Prepared {
  std::vector<llama_token> tokens;
  std::vector<llama_token> opening;  // the assistant's system texts, tokenised alone
  std::uint32_t context_size;
  std::uint32_t budget;  // tokens the answer may take
};

// The longest context the answer may use: what the model was trained for,
// and never less than the minimum context.
std::uint64_t trained_limit(const llama_model* model) {
  return std::max<std::uint64_t>(llama_model_n_ctx_train(model), kMinContext);
}

// The answer's token budget, bounded so the context stays within what the
// model was trained for. maxTokens may be anything up to 4294967295, and a
// context sized to that would take more memory than any machine has: such a
// request runs until the context is full instead. A prompt that alone
// overfills the context fails before anything is allocated.
std::expected<std::uint32_t, std::string> answer_budget(std::size_t prompt_tokens,
                                                        std::uint32_t max_tokens,
                                                        const llama_model* model) {
  const std::uint64_t limit = trained_limit(model);
  const std::uint64_t needed = static_cast<std::uint64_t>(prompt_tokens) + kContextHeadroom;
  if (needed > limit) {
    return std::unexpected("prompt too long: " + std::to_string(prompt_tokens) +
                           " tokens + 64 exceed the model's context of " + std::to_string(limit));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max_tokens, limit - needed));
}

// Every turn of the conversation is at least its two chat markers, so a
// conversation with too many turns cannot fit whatever they hold. Telling so
// before tokenising matters: the tokeniser slows down with the square of the
// number of markers, and 100 000 turns would keep it busy for hours.
std::expected<void, std::string> turns_can_fit(const std::vector<ChatMessage>& messages,
                                               const llama_model* model) {
  std::uint64_t turns = 0;
  for (const ChatMessage& message : messages) turns += message.role == "system" ? 0 : 1;
  const std::uint64_t limit = trained_limit(model);
  if (2 * turns + kContextHeadroom <= limit) return {};
  return std::unexpected("prompt too long: " + std::to_string(turns) +
                         " turns cannot fit the model's context of " + std::to_string(limit));
}

std::expected<Prepared, std::string> prepare_prompt(const GenerateRequest& request,
                                                    const GenerationEnv& env, llama_model* model) {
  if (auto fits = turns_can_fit(request.messages, model); !fits) {
    return std::unexpected(fits.error());
  }
  const PromptTexts texts = env.prompt_texts ? env.prompt_texts() : PromptTexts{};
  std::optional<std::string> passages =
      prepare_question_context(request.messages, model, texts, env.retrieve);
  std::optional<PromptProfile> profile = load_prompt_profile(env.env);
  const std::string prompt =
      build_chat_prompt(request.messages, request.assistant_id, passages, profile, texts);
  auto tokens = tokenize(model, prompt);
  if (!tokens) return std::unexpected(tokens.error());
  auto opening = tokenize(model, system_opening(request.assistant_id, texts));
  if (!opening) return std::unexpected(opening.error());
  auto budget = answer_budget(tokens->size(), request.max_tokens, model);
  if (!budget) return std::unexpected(budget.error());
  auto size = context_size_for(tokens->size(), *budget);
  if (!size) return std::unexpected(size.error());
  return Prepared{std::move(*tokens), std::move(*opening), *size, *budget};
}

// Steps 9 to 12 of one answer, with the model lock held by the caller.
std::expected<std::string, std::string> generate_with_model(const GenerateRequest& request,
                                                            const GenerationEnv& env,
                                                            llama_model* model) {
  auto prepared = prepare_prompt(request, env, model);
  if (!prepared) return std::unexpected(prepared.error());
  const std::vector<llama_token>& tokens = prepared->tokens;

  // Declared so that they are released in the order chain, batch, context.
  auto ctx = new_context(model, prepared->context_size);
  if (!ctx) return std::unexpected(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(prepared->context_size));
  auto last = decode_prompt_reusing(*ctx, batch, model, tokens, prepared->opening);
  if (!last) return std::unexpected(last.error());
  SamplerChain chain = answer_sampler_chain(model, request.seed);
  if (request.max_tokens == 0) return std::string();

  PieceDecoder decoder;
  std::string answer;
  std::int32_t index = *last;
  auto position = static_cast<llama_pos>(tokens.size());
  for (std::uint32_t remaining = prepared->budget; remaining > 0; --remaining) {
    if (env.state.cancel_flag.load(std::memory_order_relaxed)) break;
    const llama_token token = chain.sample(*ctx, index);
    if (is_end_of_generation(model, token)) break;
    auto piece = token_piece(model, token, decoder);
    if (!piece) return std::unexpected(piece.error());
    if (!piece->empty()) {
      emit_piece(env.state, *piece);
      answer += *piece;
    }
    batch_clear(batch);
    if (auto added = batch_add(batch, token, position, true); !added) {
      return std::unexpected(added.error());
    }
    if (auto decoded = decode(*ctx, batch); !decoded) return std::unexpected(decoded.error());
    index = 0;
    ++position;
  }
  return answer;
}

}  // namespace

std::expected<std::uint32_t, std::string> context_size_for(std::size_t prompt_tokens,
                                                           std::uint32_t max_tokens) {
  // llama.cpp counts batch entries and positions in signed 32 bits, so a
  // larger context could never be filled; refuse it instead of wrapping.
  constexpr std::uint64_t kLimit = INT32_MAX;
  const std::uint64_t sum =
      static_cast<std::uint64_t>(prompt_tokens) + max_tokens + kContextHeadroom;
  if (prompt_tokens > kLimit || sum > kLimit) {
    return std::unexpected("context size overflow: " + std::to_string(prompt_tokens) +
                           " prompt tokens + " + std::to_string(max_tokens) + " + 64 exceed " +
                           std::to_string(kLimit));
  }
  return std::max(static_cast<std::uint32_t>(sum), kMinContext);
}

std::expected<std::string, std::string> run_generation(const GenerateRequest& request,
                                                       const GenerationEnv& env) {
  env.state.cancel_flag.store(false, std::memory_order_relaxed);
  if (env.ensure_model_loaded) {
    if (auto loaded = env.ensure_model_loaded(); !loaded) return std::unexpected(loaded.error());
  }
  if (!backend_initialized()) return std::unexpected(std::string("llama backend not initialized"));
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  llama_model* model = (**slot).get();
  if (!model) return std::unexpected(std::string(kUnloadedText));
  return generate_with_model(request, env, model);
}

}  // namespace ardimon
