// The generation of one answer: make sure the model is loaded, take the
// model lock, gather the question context, build and decode the prompt, then
// sample token by token, emitting each text piece as a "generation-token"
// event, until an end-of-generation token, the token budget or cancellation.
//
// Thread contract: run_generation blocks and runs on a worker thread; it
// holds the model lock from before the question context until its last
// token, so generations run one at a time. A stop or interruption
// (AppState::stops) may be requested from any thread; it is seen before the
// model is loaded, between the pieces of a long text being tokenised, while
// the query rewrite and the prompt are read (between the steps of each
// micro-batch), and before the next token is sampled.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_state.h"
#include "base/env.h"
#include "inference/chat_message.h"
#include "inference/prompt_texts.h"
#include "inference/question_context.h"

namespace ardimon {

inline constexpr const char* kGenerationTokenEvent = "generation-token";
// Once per answer, after retrieval and before the first token: where the
// prompt's passages come from, [{document, heading, position}].
inline constexpr const char* kGenerationPassagesEvent = "generation-passages";
// Before the first token, only when the conversation was longer than the
// model can read: {"dropped": number of oldest turns left out}.
inline constexpr const char* kGenerationTrimmedEvent = "generation-trimmed";
// When the prompt decode starts ({"done": 0, "total": its tokens}) and after
// each of its micro-batches, before the first token: {"done": prompt tokens
// decoded so far, "total": all of them}; the last one has done == total
// unless the answer was stopped while the prompt was read.
inline constexpr const char* kGenerationProgressEvent = "generation-progress";

struct GenerateRequest {
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<std::string> assistant_id;
  std::optional<std::uint32_t> seed;  // none: greedy choice
  // Taken from AppState::stops when the command arrived; none: taken when
  // the generation starts.
  std::optional<std::uint64_t> ticket;
};

// The answer text and whether it was cut by a model change (reload, update,
// import) rather than finished or stopped by the user; with the tokens the
// prompt took and the tokens sampled for the answer (the ending one not
// counted).
struct GeneratedAnswer {
  std::string text;
  bool interrupted = false;
  std::size_t prompt_tokens = 0;
  std::size_t answer_tokens = 0;
  bool operator==(const GeneratedAnswer&) const = default;
};

// What a generation needs from the layers above it; the app wires the real
// model lifecycle, retrieval and instruction texts.
struct GenerationEnv {
  AppState& state;
  const Env& env;
  std::function<std::expected<void, std::string>()> ensure_model_loaded;
  RetrieveFn retrieve;
  std::function<PromptTexts()> prompt_texts;
};

// The context size for a prompt of `prompt_tokens` and a budget of
// `max_tokens`: their sum plus 64, at least 2048. Fails when the sum does not
// fit in 32 bits rather than wrapping to a context too small for the budget.
std::expected<std::uint32_t, std::string> context_size_for(std::size_t prompt_tokens,
                                                           std::uint32_t max_tokens);

// The whole answer (also when stopped or interrupted: the text so far), or
// the failure text of the step that failed.
std::expected<GeneratedAnswer, std::string> run_generation(const GenerateRequest& request,
                                                           const GenerationEnv& env);

}  // namespace ardimon
