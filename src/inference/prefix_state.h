// Saved decoder states of prompt openings. Every prompt of an assistant
// opens with the same system texts, and every query rewrite with the same
// instruction; their decoded state (the KV cells of sequence 0) is kept per
// model in memory, and a later request restores it into its own fresh
// context instead of decoding those tokens again.
//
// A state is restored only for the model it was made with and only when the
// prompt's tokens begin with exactly the tokens it was made from; freeing a
// model forgets its states (LlamaModelDeleter calls forget_model), so a
// later model at the same address never sees them.
//
// Thread contract: every member may be called from any thread; one mutex
// guards the saved states and is held only to find, add or drop entries,
// never while llama.cpp decodes. The contexts passed in belong to the
// caller's thread, and the model they were made for must be locked by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <llama.h>

namespace ardimon {

class InferenceContext;
class TokenBatch;

class PrefixStates {
 public:
  // The four assistants' openings and the rewrite's instruction; at a 7 B
  // shape each holds about 30 MB.
  static constexpr std::size_t kCapacity = 5;

  // Puts the state saved for exactly `opening` with `model` into `ctx`'s
  // sequence 0, which must be empty. False when there is none or llama.cpp
  // refuses it; the context is then left empty.
  bool restore(InferenceContext& ctx, const llama_model* model,
               const std::vector<llama_token>& opening);

  // Saves sequence 0 of `ctx`, which holds exactly the decoded `opening`,
  // replacing an older state of the same opening and dropping the least
  // recently used one beyond kCapacity. Nothing is saved when llama.cpp
  // cannot copy the state.
  void save(InferenceContext& ctx, const llama_model* model, std::vector<llama_token> opening);

  // Drops every state made with `model`.
  void forget_model(const llama_model* model);

  // Drops every state.
  void clear();

  // The number of saved states.
  std::size_t size() const;

 private:
  struct Entry {
    const llama_model* model;
    std::vector<llama_token> tokens;
    std::shared_ptr<const std::vector<std::uint8_t>> state;
    std::uint64_t last_used;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// The process-wide saved states of the chat models.
PrefixStates& prefix_states();

// The decoded state of the last answer: its prompt and the answer tokens
// decoded after it. A follow-up question in the same conversation repeats
// those tokens up to its new turn when its passages are unchanged (they sit
// in the system turn), so its prompt continues from their longest common
// beginning instead of being decoded again, as llama.cpp's server does with
// its prompt cache. One state is kept; freeing its model forgets it.
//
// Thread contract: as PrefixStates.
class ConversationState {
 public:
  // Puts the kept state into `ctx`'s empty sequence 0 when it was made with
  // `model` and shares more than `opening` tokens with `prompt`, then drops
  // the cells beyond the shared tokens. Gives how many prompt tokens are in
  // place (at most all but the last, whose logits the answer needs), or 0
  // with the context left empty.
  std::size_t restore(InferenceContext& ctx, const llama_model* model,
                      const std::vector<llama_token>& prompt, std::size_t opening);

  // Keeps sequence 0 of `ctx`, which holds exactly `tokens`, in place of the
  // state kept before; nothing when llama.cpp cannot copy it.
  void save(InferenceContext& ctx, const llama_model* model, std::vector<llama_token> tokens);

  void forget_model(const llama_model* model);
  void clear();
  // The tokens of the kept state; none kept gives none.
  std::size_t size() const;

 private:
  void forget();  // with the mutex held
  mutable std::mutex mutex_;
  const llama_model* model_ = nullptr;
  std::vector<llama_token> tokens_;
  std::shared_ptr<const std::vector<std::uint8_t>> state_;
};

// The process-wide state of the last answer.
ConversationState& conversation_state();

// Hears a prompt decode's progress: tokens decoded so far and in all.
using PromptProgress = std::function<void(std::size_t done, std::size_t total)>;

// Asked before each micro-batch of a prompt decode and, while one is
// computed, by llama.cpp between the steps of its graph: true ends the
// decode early, within one step rather than one micro-batch (a 512-token
// micro-batch of a 1.5 B model takes seconds on two threads).
using PromptStop = std::function<bool()>;

// A prompt decode's end: the batch index of the prompt's last token in the
// last decode, to sample the first token at; nothing when `stop` ended it
// early, the context then holding part of the prompt.
using PromptDecoded = std::expected<std::optional<std::int32_t>, std::string>;

// The whole prompt decoded into the empty context `ctx`, logits only for its
// last token, restoring the saved state of `opening` when there is one. When
// `opening` is a proper beginning of `prompt` but has no saved state yet, it
// is decoded first and saved for later requests (not when stopped before it
// was whole). The tokens go in micro-batches of the context's physical batch
// size, and `progress` (when set) is called after each, the last time with
// done == total; a restored opening counts as decoded. Failures are those of
// decode(); an empty prompt fails as an empty batch does.
PromptDecoded decode_prompt_reusing(InferenceContext& ctx, TokenBatch& batch,
                                    const llama_model* model,
                                    const std::vector<llama_token>& prompt,
                                    const std::vector<llama_token>& opening,
                                    const PromptProgress& progress = {},
                                    const PromptStop& stop = {});

// decode_prompt_reusing for an answer: first it continues the last answer's
// state (ConversationState) when the prompt shares more than its opening
// with it; the shared tokens count as decoded.
PromptDecoded decode_prompt_continuing(InferenceContext& ctx, TokenBatch& batch,
                                       const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening,
                                       const PromptProgress& progress, const PromptStop& stop);

}  // namespace ardimon
