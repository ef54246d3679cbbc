#include "inference/generation.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "inference/prefix_state.h"
#include "inference/prompt.h"
#include "inference/runtime.h"
#include "inference/seen_token_penalties.h"
#include "inference/speculative.h"
#include "records/records.h"

namespace ardimon {
namespace {

constexpr std::uint32_t kMinContext = 2048;
constexpr std::uint32_t kContextHeadroom = 64;
// Room kept for the answer when old turns are dropped: this, or maxTokens
// when smaller.
constexpr std::uint64_t kMinAnswerRoom = 512;
constexpr const char* kUnloadedText = "модель была выгружена во время генерации";
// A long question is counted in slices of about this many bytes, so that a
// stop request is seen between them.
constexpr std::size_t kCountSlice = 64 * 1024;

using Reason = GenerationStops::Reason;

// The stop requests that concern one generation.
struct StopCheck {
  const GenerationStops& stops;
  std::uint64_t ticket;

  Reason reason() const { return stops.reason(ticket); }
  bool requested() const { return reason() != Reason::none; }
  // For the decodes that ask as they go; lives no longer than this.
  PromptStop asker() const {
    return [this] { return requested(); };
  }
};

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
  chain.add(init_seen_token_penalties(256, 1.1f, 0.0f, 0.0f));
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
  CalendarDate today;

  Prompt build(const std::vector<ChatMessage>& turns) const {
    return build_chat_prompt(turns, assistant_id, passages, profile, texts, today);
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

// `at_least`: the count is a lower bound, the text was not tokenised whole.
std::string question_too_long_text(std::size_t tokens, std::uint64_t limit, bool at_least = false) {
  return "Вопрос слишком длинный для этой модели: сократите его или разделите на несколько "
         "вопросов (" +
         std::string(at_least ? "не меньше " : "") + std::to_string(tokens) +
         " токенов, модель читает не больше " + std::to_string(limit) + " вместе с ответом)";
}

// The end of the next slice of `text` from `from`: before a space or line
// break when there is one in the slice's second half (where a word begins,
// so the slices count as the whole would), else at the start of a character.
std::size_t slice_end(std::string_view text, std::size_t from) {
  if (text.size() - from <= kCountSlice) return text.size();
  std::size_t end = from + kCountSlice;
  const std::size_t space = text.find_last_of(" \n", end);
  if (space != std::string_view::npos && space > from + kCountSlice / 2) return space;
  while (end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Refuses a newest turn that cannot fit before the question context or the
// prompt tokenise it: a text read as plain text takes at least one token per
// longest_token_bytes() of its bytes, and a text past that bound is counted
// in slices, a stop request seen between them. Gives false when a stop was
// requested. A turn that may fit goes on to be tokenised whole.
std::expected<bool, std::string> check_newest_turn_length(const std::vector<ChatMessage>& messages,
                                                          std::uint64_t cap, std::uint64_t limit,
                                                          const llama_model* model,
                                                          const StopCheck& stop) {
  const ChatMessage* newest = nullptr;
  for (const ChatMessage& message : messages) {
    if (message.role != "system") newest = &message;
  }
  // Text takes at most one token per byte, and a turn adds a handful.
  if (newest == nullptr || newest->content.size() <= cap) return true;
  const std::string_view text = newest->content;
  const std::uint64_t fewest = text.size() / longest_token_bytes(model);
  if (fewest > cap) return std::unexpected(question_too_long_text(fewest, limit, true));
  std::uint64_t counted = 0;
  std::uint64_t slices = 0;
  for (std::size_t from = 0; from < text.size(); ++slices) {
    if (stop.requested()) return false;
    const std::size_t end = slice_end(text, from);
    auto tokens = tokenize(model, text.substr(from, end - from), Markers::as_text);
    // A slice that does not tokenise fails below, with its place in the prompt.
    if (!tokens) return true;
    counted += tokens->size();
    from = end;
  }
  // A slice's edge may split what the whole text reads as one token.
  if (counted > cap + slices) return std::unexpected(question_too_long_text(counted, limit, true));
  return !stop.requested();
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
    auto tokens = render_turn(turns[first - 1]).tokens(model);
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
    auto newest = render_turn(turns.back()).tokens(model);
    if (newest && newest->size() + room > limit) {
      return std::unexpected(question_too_long_text(newest->size(), limit));
    }
  }
  if (may_fit_whole(turns, limit, room)) {
    auto tokens = parts.build(turns).tokens(model);
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->size() + room <= limit) return FittedPrompt{std::move(*tokens), 0};
  }
  auto fixed = parts.build({}).tokens(model);
  if (!fixed) return std::unexpected(fixed.error());
  auto first = first_turn_that_fits(turns, fixed->size(), room, limit, model);
  if (!first) return std::unexpected(first.error());
  // Turns tokenised apart may count a little differently from the whole
  // prompt; drop one more at a time until the whole prompt fits.
  for (std::size_t from = *first; from < turns.size(); ++from) {
    const std::vector<ChatMessage> kept(turns.begin() + static_cast<std::ptrdiff_t>(from),
                                        turns.end());
    auto tokens = parts.build(kept).tokens(model);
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
                    {"position", source.position},
                    {"section", source.key}});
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

// Nothing when a stop was requested before the prompt was ready.
std::expected<std::optional<Prepared>, std::string> prepare_prompt(const GenerateRequest& request,
                                                                   const GenerationEnv& env,
                                                                   llama_model* model,
                                                                   const StopCheck& stop) {
  const std::uint64_t limit = trained_limit(model);
  auto may_fit = check_newest_turn_length(request.messages, limit - answer_room(request.max_tokens),
                                          limit, model, stop);
  if (!may_fit) return std::unexpected(may_fit.error());
  if (!*may_fit) return std::nullopt;
  const PromptTexts texts = env.prompt_texts ? env.prompt_texts() : PromptTexts{};
  QuestionContext context =
      prepare_question_context(request.messages, model, texts, env.retrieve, stop.asker());
  if (stop.requested()) return std::nullopt;
  emit_event(env.state, kGenerationPassagesEvent, sources_json(context.sources));
  const PromptParts parts{request.assistant_id, std::move(context.passages),
                          load_prompt_profile(env.env), texts, env.env.today()};
  auto fitted = fit_prompt(request, parts, model);
  if (!fitted) return std::unexpected(fitted.error());
  if (fitted->dropped > 0) {
    emit_event(env.state, kGenerationTrimmedEvent, {{"dropped", fitted->dropped}});
  }
  auto opening = system_opening(request.assistant_id, texts).tokens(model);
  if (!opening) return std::unexpected(opening.error());
  const std::uint32_t budget = answer_budget(fitted->tokens.size(), request.max_tokens, model);
  auto size = context_size_for(fitted->tokens.size(), budget);
  if (!size) return std::unexpected(size.error());
  if (stop.requested()) return std::nullopt;
  return Prepared{std::move(fitted->tokens), std::move(*opening), *size, budget};
}

// The loaded draft model's context for this answer, when there is a draft;
// an answer whose draft cannot start goes the plain way. Needs the draft's
// lock, which the caller holds.
std::optional<Drafter> drafter_for(const DraftModel* draft, const InferenceContext& ctx,
                                   std::uint32_t context_size) {
  if (!draft || !draft->model) return std::nullopt;
  auto drafter = Drafter::create(draft->model.get(), context_size, ctx, draft->least_probability);
  if (!drafter) return std::nullopt;
  return std::move(*drafter);
}

GeneratedAnswer cut_answer(std::string text, const StopCheck& stop, std::size_t prompt_tokens = 0,
                           std::size_t answer_tokens = 0) {
  return {std::move(text), stop.reason() == Reason::interrupted, prompt_tokens, answer_tokens};
}

// Steps 9 to 12 of one answer, with the model lock held by the caller.
std::expected<GeneratedAnswer, std::string> generate_with_model(const GenerateRequest& request,
                                                                const GenerationEnv& env,
                                                                llama_model* model,
                                                                const DraftModel* draft,
                                                                const StopCheck& stop) {
  auto ready = prepare_prompt(request, env, model, stop);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return cut_answer({}, stop);
  const std::optional<Prepared>& prepared = *ready;
  const std::vector<llama_token>& tokens = prepared->tokens;

  // Declared so that they are released in the order chain, batch, context.
  auto ctx = new_context(model, prepared->context_size);
  if (!ctx) return std::unexpected(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(prepared->context_size));
  const PromptProgress progress = [&env](std::size_t done, std::size_t total) {
    emit_event(env.state, kGenerationProgressEvent, {{"done", done}, {"total", total}});
  };
  // Reading starts: the waiting text says so from here, not from the first
  // micro-batch's end.
  progress(0, tokens.size());
  auto last = decode_prompt_continuing(*ctx, batch, model, tokens, prepared->opening, progress,
                                       stop.asker());
  if (!last) return std::unexpected(last.error());
  if (!*last) return cut_answer({}, stop);
  SamplerChain chain = answer_sampler_chain(model, request.seed);
  // Everything decoded in the context; the prompt's state is kept for a
  // follow-up question.
  std::vector<llama_token> decoded = tokens;
  const auto keep = [&] { conversation_state().save(*ctx, model, tokens, prepared->opening); };
  if (request.max_tokens == 0) {
    keep();
    return GeneratedAnswer{{}, false, tokens.size()};
  }

  PieceDecoder decoder;
  std::string answer;
  const auto show = [&](llama_token token) -> std::expected<void, std::string> {
    auto piece = token_piece(model, token, decoder);
    if (!piece) return std::unexpected(piece.error());
    if (!piece->empty()) {
      emit_event(env.state, kGenerationTokenEvent, nlohmann::ordered_json(*piece));
      answer += *piece;
    }
    return {};
  };
  // Declared after the context, whose threads it borrows.
  std::optional<Drafter> drafter = drafter_for(draft, *ctx, prepared->context_size);
  if (drafter) {
    const AnswerSteps steps{[&stop] { return stop.requested(); }, show};
    auto stopped = speculative_answer(*ctx, batch, chain, model, *drafter, **last, decoded,
                                      prepared->budget, steps);
    if (!stopped) return std::unexpected(stopped.error());
    const std::size_t answer_tokens = decoded.size() - tokens.size();
    if (*stopped) return cut_answer(std::move(answer), stop, tokens.size(), answer_tokens);
    keep();
    return GeneratedAnswer{std::move(answer), false, tokens.size(), answer_tokens};
  }

  std::int32_t index = **last;
  auto position = static_cast<llama_pos>(tokens.size());
  for (std::uint32_t remaining = prepared->budget; remaining > 0; --remaining) {
    if (stop.requested()) {
      return cut_answer(std::move(answer), stop, tokens.size(), decoded.size() - tokens.size());
    }
    const llama_token token = chain.sample(*ctx, index);
    if (is_end_of_generation(model, token)) break;
    if (auto shown = show(token); !shown) return std::unexpected(shown.error());
    batch_clear(batch);
    if (auto added = batch_add(batch, token, position, true); !added) {
      return std::unexpected(added.error());
    }
    if (auto step = decode(*ctx, batch); !step) return std::unexpected(step.error());
    decoded.push_back(token);
    index = 0;
    ++position;
  }
  const std::size_t answer_tokens = decoded.size() - tokens.size();
  keep();
  return GeneratedAnswer{std::move(answer), false, tokens.size(), answer_tokens};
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

std::expected<GeneratedAnswer, std::string> run_generation(const GenerateRequest& request,
                                                           const GenerationEnv& env) {
  const StopCheck stop{env.state.stops,
                       request.ticket ? *request.ticket : env.state.stops.take_ticket()};
  if (stop.requested()) return cut_answer({}, stop);
  if (env.ensure_model_loaded) {
    if (auto loaded = env.ensure_model_loaded(); !loaded) return std::unexpected(loaded.error());
  }
  if (!backend_initialized()) return std::unexpected(std::string("llama backend not initialized"));
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  // A model change that let go of the lock before this generation took it
  // has cut it, whether or not a model is loaded again.
  if (stop.requested()) return cut_answer({}, stop);
  llama_model* model = (**slot).get();
  if (!model) return std::unexpected(std::string(kUnloadedText));
  // A broken draft slot only costs the answer its speed; the user's switch
  // is read anew for every answer.
  auto draft = draft_slot().lock();
  const bool use_draft = draft && load_fast_answers_setting(env.env);
  return generate_with_model(request, env, model, use_draft ? &**draft : nullptr, stop);
}

}  // namespace ardimon
