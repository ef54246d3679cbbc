// A short completion of a prompt the caller builds, on the loaded chat model:
// no retrieval, no profile, no events, greedy choice with no penalties (the
// text is expected to repeat what the prompt says, figures included). For
// the small jobs beside answers, such as reading a form's values out of a
// conversation.
//
// Thread contract: run_completion blocks and runs on a worker thread; it
// holds the model lock from the prompt's decode to its last token, so it
// waits for an answer in progress and an answer waits for it. `stop` may be
// called from that thread at any step: before the lock is taken, between
// the steps of the prompt's decode and before each token.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "inference/prompt.h"

namespace ardimon {

// The refusal when no chat model is loaded.
inline constexpr const char* kNoChatModelText =
    "Модель ещё не загружена. Когда она будет готова, попробуйте ещё раз.";

struct CompletionRequest {
  Prompt prompt;
  std::uint32_t max_tokens = 0;
  std::function<bool()> stop;  // true: end now with the text so far
};

struct Completion {
  std::string text;
  bool stopped = false;
  bool operator==(const Completion&) const = default;
};

// The model's text up to its end-of-generation token or the token budget;
// a stop gives the text so far with `stopped` set. Failures: kNoChatModelText,
// a broken model lock, and the runtime's own texts.
std::expected<Completion, std::string> run_completion(const CompletionRequest& request);

}  // namespace ardimon
