// Speculative answers: a small draft model of the chat model's vocabulary
// proposes the next few tokens, and the chat model checks them all in one
// decode. On a processor an answer token costs about one read of every
// weight, and checking several tokens costs about as much as one, so each
// accepted proposal is a token almost for free.
//
// Every answer token is still picked by the answer's own sampler chain,
// from the chat model's logits, in the same order as the plain loop picks
// them: a proposal is kept when the chain picks exactly it, and the first
// pick that differs ends the round. The draft proposes its most likely
// token, so this is the usual acceptance rule for a draft whose proposal is
// certain (keep with the chat model's probability of it, else draw from the
// rest): the answer's distribution is the chat model's. A greedy answer is
// the plain loop's token for token where checking several positions in one
// decode gives the logits one position's decode gives: on one thread. On
// more threads llama.cpp splits a batch's products otherwise, the last bits
// differ, and a near tie between two tokens may go the other way.
//
// Thread contract: draft_slot() is safe from any thread; its lock is taken
// only while the model lock (model_slot()) is held, after it. Drafter and
// the answer loop belong to the one thread of a generation, which holds
// both locks. speculative_totals() may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inference/runtime.h"

namespace ardimon {

// Whether `draft` reads and writes text with exactly the tokens of `model`:
// the same kind of tokeniser and the same text for every token id, so its
// proposals mean to the chat model what they mean to the draft.
bool shares_vocabulary(const llama_model* draft, const llama_model* model);

// The bytes a draft takes beside the chat model for a context of
// `context_tokens`: its weights and its KV cache (16-bit keys and values).
std::uint64_t draft_memory_bytes(const llama_model* draft, std::uint32_t context_tokens);

// How many tokens the draft proposes next: up to kMost, one more after a
// round that kept all of them, down to one past the kept ones after a
// round that did not.
class DraftLength {
 public:
  static constexpr std::uint32_t kMost = 8;
  static constexpr std::uint32_t kFirst = 4;
  std::uint32_t next() const { return length_; }
  void kept(std::uint32_t kept, std::uint32_t proposed);

 private:
  std::uint32_t length_ = kFirst;
};

// The draft model's own context, kept in step with the tokens the chat
// model has taken. The chat model's context lends it its threads.
class Drafter {
 public:
  // A proposal stops early where the draft gives its best token less than
  // this probability among its kCandidates best: an unlikely proposal is
  // seldom kept and costs a draft decode and a verified position.
  static constexpr float kLeastProbability = 0.5f;
  static constexpr std::size_t kCandidates = 10;

  static std::expected<Drafter, std::string> create(llama_model* draft, std::uint32_t context_size,
                                                    const InferenceContext& main,
                                                    float least_probability = kLeastProbability);

  // Up to `count` tokens the draft expects after `history` (everything the
  // answer has so far, prompt first). The draft reads the whole history:
  // an answer takes its words from the passages and the question, which
  // the draft must have read to propose them. Only what differs from the
  // history of the last call is decoded.
  std::expected<std::vector<llama_token>, std::string> propose(
      const std::vector<llama_token>& history, std::uint32_t count);

  // Decodes `prompt` ahead of the first proposal, as the chat model reads
  // it: the answer then streams at the pace of its rounds from its first
  // piece on.
  std::expected<void, std::string> read(const std::vector<llama_token>& prompt);

 private:
  Drafter(llama_model* model, InferenceContext ctx, TokenBatch batch, float least_probability)
      : model_(model),
        ctx_(std::move(ctx)),
        batch_(std::move(batch)),
        least_probability_(least_probability) {}
  // Puts `history` into the batch from where the context stops matching
  // it, the last token always (with logits only when `logits`).
  std::expected<void, std::string> catch_up(const std::vector<llama_token>& history, bool logits);
  // Decodes the batch and notes what it held.
  std::expected<void, std::string> decode_batch();
  // The draft's best next token after its last decode, if likely enough.
  std::optional<llama_token> best_token();

  llama_model* model_;
  InferenceContext ctx_;
  TokenBatch batch_;
  float least_probability_;
  std::vector<llama_token> decoded_;  // what the draft's context holds
  std::vector<float> best_logits_;    // best_token()'s room
};

// The draft model that goes with the chat model in model_slot(): no model
// when there is none, or it is switched off, or it did not load.
struct DraftModel {
  LlamaModelPtr model;
  float least_probability = Drafter::kLeastProbability;
};
using DraftSlot = Guarded<DraftModel>;
DraftSlot& draft_slot();

// The context length a draft's memory is counted for when it is loaded.
inline constexpr std::uint32_t kDraftMemoryContext = 8192;

// Replaces the draft in draft_slot() with the one in `file` for the chat
// model `chat`, or empties the slot: no file, a file that does not load or
// is no chat model of `chat`'s vocabulary, or a draft that with the chat
// model's weights would take more than half of `memory` (the installed
// memory; nothing when unknown). Never fails: without a draft an answer
// only takes longer. Called with the model lock held.
void load_draft_for(const llama_model* chat, const std::optional<std::filesystem::path>& file,
                    std::optional<std::uint64_t> memory);

// Empties draft_slot(); called with the model lock held, before the chat
// model goes.
void unload_draft();

// What the answer loop does with each token the chat model picked.
struct AnswerSteps {
  std::function<bool()> stop_requested;
  // Shows the token's text piece; a failure fails the answer.
  std::function<std::expected<void, std::string>(llama_token)> show;
};

// The answer of the plain loop, written speculatively. `index` is the batch
// entry of the prompt's last token in `ctx`'s last decode; `decoded` holds
// the prompt and, on return, everything the chat model's context holds.
// Stops exactly where the plain loop does: a stop request seen before a
// token is picked (true is returned), an end-of-generation token (neither
// shown nor kept), `budget` tokens shown, or a failure (decode() and show's
// texts).
std::expected<bool, std::string> speculative_answer(InferenceContext& ctx, TokenBatch& batch,
                                                    SamplerChain& chain, const llama_model* model,
                                                    Drafter& drafter, std::int32_t index,
                                                    std::vector<llama_token>& decoded,
                                                    std::uint32_t budget, const AnswerSteps& steps);

// Tokens proposed and kept by every speculative answer of this process, for
// the acceptance rate.
struct SpeculativeTotals {
  std::atomic<std::uint64_t> proposed{0};
  std::atomic<std::uint64_t> kept{0};
};
SpeculativeTotals& speculative_totals();

}  // namespace ardimon
