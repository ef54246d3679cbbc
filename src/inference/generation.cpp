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
// Room kept for the answer when old turns are dropped: this, or maxTokens
// when smaller.
constexpr std::uint64_t kMinAnswerRoom = 512;
constexpr const char* kUnloadedText = "модель была выгружена во время генерации";

// llama.cpp takes LLAMA_DEFAULT_SEED as "draw a random seed", so that one
// value would give a different answer each time; it samples as its
// neighbour does instead.
std::uint32_t repeatable_seed(std::uint32_t seed) {
  return seed == LLAMA_DEFAULT_SEED ? LLAMA_DEFAULT_SEED - 1 : seed;
}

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
  chain.add(llama_sampler_init_dist(repeatable_seed(*seed)));
  return chain;
}

// Everything of a prompt but the conversation turns.
struct PromptParts {
  std::optional<std::string> assistant_id;
  std::optional<std::string> passages;
  std::optional<PromptProfile> profile;
  PromptTexts texts;

  std::string build(const std::vector<ChatMessage>& turns) const {
    return build_chat_prompt(turns, assistant_id, passages, profile, texts);
  }
};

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
// request runs until the context is full instead. The prompt was fitted to
// leave room for the answer, so the budget is never below that room.
std::uint32_t answer_budget(std::size_t prompt_tokens, std::uint32_t max_tokens,
                            const llama_model* model) {
  const std::uint64_t limit = trained_limit(model);
  const std::uint64_t needed = static_cast<std::uint64_t>(prompt_tokens) + kContextHeadroom;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max_tokens, limit - needed));
}

// Tokens kept free for the answer when an old conversation has to be cut.
std::uint64_t answer_room(std::uint32_t max_tokens) {
  return std::min<std::uint64_t>(max_tokens, kMinAnswerRoom) + kContextHeadroom;
}

std::string question_too_long_text(std::size_t tokens, std::uint64_t limit) {
  return "Вопрос слишком длинный для этой модели: сократите его или разделите на несколько "
         "вопросов (" +
         std::to_string(tokens) + " токенов, модель читает не больше " + std::to_string(limit) +
         " вместе с ответом)";
}

// Every turn is at least its two chat markers, so a conversation of more
// turns than this cannot fit whole; tokenising it whole would only cost
// time (the tokeniser slows down with the square of the number of markers).
bool may_fit_whole(const std::vector<ChatMessage>& turns, std::uint64_t limit, std::uint64_t room) {
  return 2 * static_cast<std::uint64_t>(turns.size()) + room <= limit;
}

// The newest turns whose tokens, counted one turn at a time, fit beside the
// system turn and the room for the answer; at least the newest one.
std::expected<std::size_t, std::string> first_turn_that_fits(const std::vector<ChatMessage>& turns,
                                                             std::size_t fixed_tokens,
                                                             std::uint64_t room,
                                                             std::uint64_t limit,
                                                             const llama_model* model) {
  std::uint64_t used = fixed_tokens + room;
  std::size_t first = turns.size();
  while (first > 0) {
    auto tokens = tokenize(model, render_turn(turns[first - 1]));
    if (!tokens) return std::unexpected(tokens.error());
    if (used + tokens->size() > limit) {
      if (first == turns.size()) {
        return std::unexpected(question_too_long_text(tokens->size() + fixed_tokens, limit));
      }
      break;
    }
    used += tokens->size();
    --first;
  }
  return first;
}

struct FittedPrompt {
  std::vector<llama_token> tokens;
  std::size_t dropped = 0;  // oldest turns left out
};

// The prompt with the whole conversation when it fits with room for the
// answer; otherwise the system turn and the newest turns that fit, the
// oldest dropped. Only a newest turn that cannot fit alone fails.
std::expected<FittedPrompt, std::string> fit_prompt(const GenerateRequest& request,
                                                    const PromptParts& parts,
                                                    const llama_model* model) {
  std::vector<ChatMessage> turns;
  for (const ChatMessage& message : request.messages) {
    if (message.role != "system") turns.push_back(message);
  }
  const std::uint64_t limit = trained_limit(model);
  const std::uint64_t room = answer_room(request.max_tokens);
  // The newest turn first: when it alone is too long, nothing else needs
  // tokenising, which matters for a question of megabytes. A turn that does
  // not tokenise fails below, with its position in the whole prompt.
  if (!turns.empty()) {
    auto newest = tokenize(model, render_turn(turns.back()));
    if (newest && newest->size() + room > limit) {
      return std::unexpected(question_too_long_text(newest->size(), limit));
    }
  }
  if (may_fit_whole(turns, limit, room)) {
    auto tokens = tokenize(model, parts.build(turns));
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->size() + room <= limit) return FittedPrompt{std::move(*tokens), 0};
  }
  auto fixed = tokenize(model, parts.build({}));
  if (!fixed) return std::unexpected(fixed.error());
  auto first = first_turn_that_fits(turns, fixed->size(), room, limit, model);
  if (!first) return std::unexpected(first.error());
  // Turns tokenised apart may count a little differently from the whole
  // prompt; drop one more at a time until the whole prompt fits.
  for (std::size_t from = *first; from < turns.size(); ++from) {
    const std::vector<ChatMessage> kept(turns.begin() + static_cast<std::ptrdiff_t>(from),
                                        turns.end());
    auto tokens = tokenize(model, parts.build(kept));
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->size() + room <= limit) return FittedPrompt{std::move(*tokens), from};
  }
  return std::unexpected(question_too_long_text(fixed->size(), limit));
}

nlohmann::ordered_json sources_json(const std::vector<PassageSource>& sources) {
  auto list = nlohmann::ordered_json::array();
  for (const PassageSource& source : sources) {
    list.push_back({{"document", source.document},
                    {"heading", source.heading},
                    {"position", source.position}});
  }
  return list;
}

// A failing event sink does not stop the answer.
void emit_event(const AppState& state, const char* name, const nlohmann::ordered_json& payload) {
  try {
    state.emit(name, payload);
  } catch (...) {
  }
}

std::expected<Prepared, std::string> prepare_prompt(const GenerateRequest& request,
                                                    const GenerationEnv& env, llama_model* model) {
  const PromptTexts texts = env.prompt_texts ? env.prompt_texts() : PromptTexts{};
  QuestionContext context = prepare_question_context(request.messages, model, texts, env.retrieve);
  emit_event(env.state, kGenerationPassagesEvent, sources_json(context.sources));
  const PromptParts parts{request.assistant_id, std::move(context.passages),
                          load_prompt_profile(env.env), texts};
  auto fitted = fit_prompt(request, parts, model);
  if (!fitted) return std::unexpected(fitted.error());
  if (fitted->dropped > 0) {
    emit_event(env.state, kGenerationTrimmedEvent, {{"dropped", fitted->dropped}});
  }
  auto opening = tokenize(model, system_opening(request.assistant_id, texts));
  if (!opening) return std::unexpected(opening.error());
  const std::uint32_t budget = answer_budget(fitted->tokens.size(), request.max_tokens, model);
  auto size = context_size_for(fitted->tokens.size(), budget);
  if (!size) return std::unexpected(size.error());
  return Prepared{std::move(fitted->tokens), std::move(*opening), *size, budget};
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
  const PromptProgress progress = [&env](std::size_t done, std::size_t total) {
    emit_event(env.state, kGenerationProgressEvent, {{"done", done}, {"total", total}});
  };
  auto last = decode_prompt_continuing(*ctx, batch, model, tokens, prepared->opening, progress);
  if (!last) return std::unexpected(last.error());
  SamplerChain chain = answer_sampler_chain(model, request.seed);
  // Everything decoded in the context, kept for a follow-up question.
  std::vector<llama_token> decoded = tokens;
  const auto keep = [&] { conversation_state().save(*ctx, model, std::move(decoded)); };
  if (request.max_tokens == 0) {
    keep();
    return std::string();
  }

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
      emit_event(env.state, kGenerationTokenEvent, nlohmann::ordered_json(*piece));
      answer += *piece;
    }
    batch_clear(batch);
    if (auto added = batch_add(batch, token, position, true); !added) {
      return std::unexpected(added.error());
    }
    if (auto step = decode(*ctx, batch); !step) return std::unexpected(step.error());
    decoded.push_back(token);
    index = 0;
    ++position;
  }
  keep();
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
