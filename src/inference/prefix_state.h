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

// The decoded state of the last answer's prompt. A follow-up question in the
// same conversation repeats that prompt up to its open assistant turn when
// its passages are unchanged (they sit in the system turn), and the same
// question again repeats all of it; such a prompt continues from their
// longest common beginning instead of being decoded again, as llama.cpp's
// server does with its prompt cache. One state is kept; freeing its model
// forgets it.
//
// The same prompt and seed give the same answer whether or not a saved state
// was restored: a prompt is decoded in the same pieces either way
// (prompt_pieces), and a state is continued only from the end of a piece
// that both prompts share, all pieces before it alike. A token's cells and
// logits depend on the batch it was decoded in, not only on the tokens
// before it: the last token decoded alone instead of with the rest of its
// batch changes the logits in their last bits, which tips a seeded draw or
// a near tie. On a given number of decode threads the same pieces give the
// same bits.
//
// Thread contract: as PrefixStates.
class ConversationState {
 public:
  // Puts the kept state into `ctx`'s empty sequence 0 when it was made with
  // `model` and the kept prompt and `prompt` (whose assistant's opening is
  // `opening`) share pieces beyond the opening, then drops the cells beyond
  // the shared pieces. Gives how many prompt tokens are in place (at most
  // all but the last piece's tokens, whose logits the answer needs), or 0
  // with the context left empty.
  std::size_t restore(InferenceContext& ctx, const llama_model* model,
                      const std::vector<llama_token>& prompt,
                      const std::vector<llama_token>& opening);

  // Keeps sequence 0 of `ctx`, which begins with the decoded `prompt`, in
  // place of the state kept before: the cells after the prompt (the
  // answer's) are dropped from `ctx` first, since a later prompt never
  // continues from them. Nothing is kept when llama.cpp cannot copy it.
  void save(InferenceContext& ctx, const llama_model* model, std::vector<llama_token> prompt,
            const std::vector<llama_token>& opening);

  void forget_model(const llama_model* model);
  void clear();
  // The tokens of the kept state; none kept gives none.
  std::size_t size() const;

 private:
  void forget();  // with the mutex held
  mutable std::mutex mutex_;
  const llama_model* model_ = nullptr;
  std::vector<llama_token> tokens_;
  std::vector<std::size_t> piece_ends_;
  std::shared_ptr<const std::vector<std::uint8_t>> state_;
};

// The process-wide state of the last answer.
ConversationState& conversation_state();

// The ends of the pieces `prompt` is decoded in, in order, the last one
// its end: the opening of its assistant (when that is a proper beginning of
// the prompt, so that its state can be saved and restored), then up to the
// start of each assistant turn (assistant_turn_starts), then the rest. A
// piece longer than the context's micro-batch goes in micro-batches counted
// from its own start.
std::vector<std::size_t> prompt_pieces(const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening);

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
// was whole). The tokens go in the pieces of prompt_pieces, each in
// micro-batches of the context's physical batch size, and `progress` (when
// set) is called after each micro-batch, the last time with
// done == total; a restored opening counts as decoded. Failures are those of
// decode(); an empty prompt fails as an empty batch does.
PromptDecoded decode_prompt_reusing(InferenceContext& ctx, TokenBatch& batch,
                                    const llama_model* model,
                                    const std::vector<llama_token>& prompt,
                                    const std::vector<llama_token>& opening,
                                    const PromptProgress& progress = {},
                                    const PromptStop& stop = {});

// decode_prompt_reusing for an answer: first it continues the last answer's
// state (ConversationState) when the prompt shares pieces beyond its
// opening with it; the shared tokens count as decoded. The logits are those
// of decode_prompt_reusing bit for bit.
PromptDecoded decode_prompt_continuing(InferenceContext& ctx, TokenBatch& batch,
                                       const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening,
                                       const PromptProgress& progress, const PromptStop& stop);

}  // namespace ardimon
