#include "inference/speculative.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace ardimon {
namespace {

// Removes the positions from `from` on of sequence 0.
void forget_from(InferenceContext& ctx, llama_pos from) {
  llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, from, -1);
}

}  // namespace

DraftSlot& draft_slot() {
  // Never destroyed, like the chat model's slot.
  static DraftSlot* slot = new DraftSlot;
  return *slot;
}

bool shares_vocabulary(const llama_model* draft, const llama_model* model) {
  const llama_vocab* a = llama_model_get_vocab(draft);
  const llama_vocab* b = llama_model_get_vocab(model);
  if (llama_vocab_type(a) != llama_vocab_type(b)) return false;
  const std::int32_t count = llama_vocab_n_tokens(a);
  if (count != llama_vocab_n_tokens(b)) return false;
  for (llama_token token = 0; token < count; ++token) {
    if (std::strcmp(llama_vocab_get_text(a, token), llama_vocab_get_text(b, token)) != 0) {
      return false;
    }
    if (llama_vocab_is_eog(a, token) != llama_vocab_is_eog(b, token)) return false;
  }
  return true;
}

std::uint64_t draft_memory_bytes(const llama_model* draft, std::uint32_t context_tokens) {
  const auto layers = static_cast<std::uint64_t>(llama_model_n_layer(draft));
  const auto heads = static_cast<std::uint64_t>(std::max(llama_model_n_head(draft), 1));
  const auto per_head = static_cast<std::uint64_t>(llama_model_n_embd(draft)) / heads;
  const auto kv_width = per_head * static_cast<std::uint64_t>(llama_model_n_head_kv(draft));
  // Keys and values, two bytes each, per layer and position.
  const std::uint64_t kv = 2 * 2 * layers * kv_width * context_tokens;
  return llama_model_size(draft) + kv;
}

void DraftLength::kept(std::uint32_t kept, std::uint32_t proposed) {
  length_ = std::min(kept == proposed ? length_ + 1 : kept + 1, kMost);
}

std::expected<Drafter, std::string> Drafter::create(llama_model* draft, std::uint32_t context_size,
                                                    const InferenceContext& main,
                                                    float least_probability) {
  auto ctx = new_context_beside(draft, context_size, main);
  if (!ctx) return std::unexpected(ctx.error());
  return Drafter(draft, std::move(*ctx), batch_new(static_cast<std::int32_t>(context_size)),
                 least_probability);
}

std::optional<llama_token> Drafter::best_token() {
  const float* logits = llama_get_logits_ith(ctx_.get(), -1);
  const auto count = static_cast<std::size_t>(llama_vocab_n_tokens(llama_model_get_vocab(model_)));
  const float* best = std::max_element(logits, logits + count);
  // Its probability among the best few: 1 / sum of exp(logit - best).
  const std::size_t kept = std::min(kCandidates, count);
  best_logits_.resize(kept);
  std::partial_sort_copy(logits, logits + count, best_logits_.begin(), best_logits_.end(),
                         std::greater<>());
  double sum = 0;
  for (float logit : best_logits_) sum += std::exp(static_cast<double>(logit - *best));
  if (1.0 / sum < least_probability_) return std::nullopt;
  return static_cast<llama_token>(best - logits);
}

std::expected<void, std::string> Drafter::catch_up(const std::vector<llama_token>& history,
                                                   bool logits) {
  auto common = static_cast<std::size_t>(
      std::mismatch(decoded_.begin(), decoded_.end(), history.begin(), history.end()).first -
      decoded_.begin());
  // The last history token is decoded again when it is in place already:
  // its logits are what the proposal starts from.
  common = std::min(common, history.size() - 1);
  forget_from(ctx_, static_cast<llama_pos>(common));
  decoded_.resize(common);
  batch_clear(batch_);
  for (std::size_t i = common; i < history.size(); ++i) {
    auto added =
        batch_add(batch_, history[i], static_cast<llama_pos>(i), logits && i + 1 == history.size());
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

std::expected<void, std::string> Drafter::decode_batch() {
  if (auto step = decode(ctx_, batch_); !step) return std::unexpected(step.error());
  // What the batch held is in the context now.
  for (std::int32_t i = 0; i < batch_.size(); ++i) decoded_.push_back(batch_.raw().token[i]);
  return {};
}

std::expected<void, std::string> Drafter::read(const std::vector<llama_token>& prompt) {
  if (prompt.empty()) return {};
  if (auto put = catch_up(prompt, false); !put) return put;
  return decode_batch();
}

std::expected<std::vector<llama_token>, std::string> Drafter::propose(
    const std::vector<llama_token>& history, std::uint32_t count) {
  std::vector<llama_token> proposed;
  if (count == 0 || history.empty()) return proposed;
  if (auto put = catch_up(history, true); !put) return std::unexpected(put.error());
  for (;;) {
    if (auto step = decode_batch(); !step) return std::unexpected(step.error());
    auto best = best_token();
    if (!best) break;
    proposed.push_back(*best);
    if (proposed.size() >= count) break;
    batch_clear(batch_);
    auto added = batch_add(batch_, *best, static_cast<llama_pos>(decoded_.size()), true);
    if (!added) return std::unexpected(added.error());
  }
  return proposed;
}

std::expected<bool, std::string> speculative_answer(InferenceContext& ctx, TokenBatch& batch,
                                                    SamplerChain& chain, const llama_model* model,
                                                    Drafter& drafter, std::int32_t index,
                                                    std::vector<llama_token>& decoded,
                                                    std::uint32_t budget,
                                                    const AnswerSteps& steps) {
  SpeculativeTotals& totals = speculative_totals();
  DraftLength length;
  std::uint32_t remaining = budget;
  // Picks the next token at batch entry `at` and shows it; false when the
  // answer ends there.
  const auto take = [&](std::int32_t at, llama_token& token) -> std::expected<bool, std::string> {
    token = chain.sample(ctx, at);
    if (is_end_of_generation(model, token)) return false;
    if (auto shown = steps.show(token); !shown) return std::unexpected(shown.error());
    return --remaining > 0;
  };
  if (remaining == 0) return false;
  if (steps.stop_requested()) return true;
  if (auto read = drafter.read(decoded); !read) return std::unexpected(read.error());
  if (steps.stop_requested()) return true;
  // The first token follows the prompt's logits; each round then starts
  // from a token shown but not yet decoded.
  llama_token pending = 0;
  auto first = take(index, pending);
  if (!first) return std::unexpected(first.error());
  if (!*first) return false;
  for (;;) {
    if (steps.stop_requested()) return true;
    decoded.push_back(pending);
    // A round shows at most one token more than it proposes.
    auto proposed = drafter.propose(decoded, std::min(length.next(), remaining - 1));
    if (!proposed) return std::unexpected(proposed.error());
    const auto position = static_cast<llama_pos>(decoded.size() - 1);
    batch_clear(batch);
    for (std::size_t i = 0; i <= proposed->size(); ++i) {
      const llama_token token = i == 0 ? pending : (*proposed)[i - 1];
      auto added = batch_add(batch, token, position + static_cast<llama_pos>(i), true);
      if (!added) return std::unexpected(added.error());
    }
    if (auto step = decode(ctx, batch); !step) return std::unexpected(step.error());
    // Entry i's logits stand on the pending token and the first i
    // proposals; a pick that differs from proposal i ends the round.
    std::uint32_t kept = 0;
    std::expected<bool, std::string> going = true;
    bool stopped = false;
    llama_token picked = 0;
    for (;; ++kept) {
      if (steps.stop_requested()) {
        stopped = true;
        break;
      }
      going = take(static_cast<std::int32_t>(kept), picked);
      if (!going || !*going || kept == proposed->size() || picked != (*proposed)[kept]) break;
    }
    if (!going) return std::unexpected(going.error());
    totals.proposed += proposed->size();
    totals.kept += std::min<std::size_t>(kept, proposed->size());
    // The context keeps the pending token and the kept proposals.
    decoded.insert(decoded.end(), proposed->begin(), proposed->begin() + kept);
    forget_from(ctx, static_cast<llama_pos>(decoded.size()));
    if (stopped) return true;
    if (!*going) return false;
    length.kept(kept, static_cast<std::uint32_t>(proposed->size()));
    pending = picked;
  }
}

void load_draft_for(const llama_model* chat, const std::optional<std::filesystem::path>& file,
                    std::optional<std::uint64_t> memory) {
  auto slot = draft_slot().lock();
  if (!slot) return;
  (*slot)->model.reset();
  if (!file || !chat) return;
  auto draft = load_model_file(*file);
  if (!draft || !shares_vocabulary(draft->get(), chat)) return;
  const std::uint64_t needed =
      llama_model_size(chat) + draft_memory_bytes(draft->get(), kDraftMemoryContext);
  if (memory && needed > *memory / 2) return;
  (*slot)->model = std::move(*draft);
}

void unload_draft() {
  auto slot = draft_slot().lock();
  if (slot) (*slot)->model.reset();
}

SpeculativeTotals& speculative_totals() {
  static SpeculativeTotals totals;
  return totals;
}

}  // namespace ardimon
