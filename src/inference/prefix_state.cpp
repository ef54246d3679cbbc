#include "inference/prefix_state.h"

#include <algorithm>
#include <utility>

#include "inference/prompt.h"
#include "inference/runtime.h"

namespace ardimon {
namespace {

bool is_proper_beginning(const std::vector<llama_token>& opening,
                         const std::vector<llama_token>& prompt) {
  return !opening.empty() && opening.size() < prompt.size() &&
         std::equal(opening.begin(), opening.end(), prompt.begin());
}

bool stop_asked(const PromptStop& stop) { return stop && stop(); }

// While it lives, llama.cpp asks `stop` between the steps of every decode of
// `ctx`, and a decode it stops fails.
class StopWithinDecode {
 public:
  StopWithinDecode(InferenceContext& ctx, const PromptStop& stop) : ctx_(ctx.get()) {
    if (stop) llama_set_abort_callback(ctx_, &asked, const_cast<PromptStop*>(&stop));
  }
  StopWithinDecode(const StopWithinDecode&) = delete;
  StopWithinDecode& operator=(const StopWithinDecode&) = delete;
  ~StopWithinDecode() { llama_set_abort_callback(ctx_, nullptr, nullptr); }

 private:
  static bool asked(void* stop) { return (*static_cast<const PromptStop*>(stop))(); }
  llama_context* ctx_;
};

// Tokens [from, to) of the prompt at their own positions, in micro-batches
// of the context's physical batch size (llama.cpp splits a larger batch into
// those anyway, so the split costs nothing); logits only for the prompt's
// last token. `progress` hears the tokens decoded so far after each one.
// False when `stop` ended it early.
std::expected<bool, std::string> decode_span(InferenceContext& ctx, TokenBatch& batch,
                                             const std::vector<llama_token>& prompt,
                                             std::size_t from, std::size_t to,
                                             const PromptProgress& progress,
                                             const PromptStop& stop) {
  const std::size_t step = std::max<std::uint32_t>(llama_n_ubatch(ctx.get()), 1);
  const StopWithinDecode within(ctx, stop);
  for (std::size_t start = from; start < to; start += step) {
    if (stop_asked(stop)) return false;
    const std::size_t end = std::min(to, start + step);
    batch_clear(batch);
    for (std::size_t i = start; i < end; ++i) {
      const bool last = i + 1 == prompt.size();
      auto added = batch_add(batch, prompt[i], static_cast<llama_pos>(i), last);
      if (!added) return std::unexpected(added.error());
    }
    if (auto decoded = decode(ctx, batch); !decoded) {
      // A decode that llama.cpp stopped on request fails as aborted.
      if (stop_asked(stop)) return false;
      return std::unexpected(decoded.error());
    }
    if (progress) progress(end, prompt.size());
  }
  return true;
}

std::shared_ptr<const std::vector<std::uint8_t>> copy_sequence(InferenceContext& ctx) {
  auto state = std::make_shared<std::vector<std::uint8_t>>(llama_state_seq_get_size(ctx.get(), 0));
  const std::size_t written = llama_state_seq_get_data(ctx.get(), state->data(), state->size(), 0);
  if (written == 0) return nullptr;
  state->resize(written);
  return state;
}

std::size_t common_beginning(const std::vector<llama_token>& a, const std::vector<llama_token>& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

// The end of the last piece that two prompts, alike in their first `common`
// tokens and cut into pieces ending at `a` and `b`, decode alike, short of
// the last piece of `b`; 0 when none.
std::size_t shared_pieces(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
                          std::size_t common) {
  std::size_t shared = 0;
  for (std::size_t i = 0; i + 1 < b.size() && i < a.size(); ++i) {
    if (a[i] != b[i] || b[i] > common) break;
    shared = b[i];
  }
  return shared;
}

// The pieces of `prompt` ending at `ends` from token `from` on, which must be
// the end of one of them (or 0).
std::expected<bool, std::string> decode_pieces(InferenceContext& ctx, TokenBatch& batch,
                                               const std::vector<llama_token>& prompt,
                                               const std::vector<std::size_t>& ends,
                                               std::size_t from, const PromptProgress& progress,
                                               const PromptStop& stop) {
  for (std::size_t end : ends) {
    if (end <= from) continue;
    auto whole = decode_span(ctx, batch, prompt, from, end, progress, stop);
    if (!whole || !*whole) return whole;
    from = end;
  }
  return true;
}

}  // namespace

bool PrefixStates::restore(InferenceContext& ctx, const llama_model* model,
                           const std::vector<llama_token>& opening) {
  std::shared_ptr<const std::vector<std::uint8_t>> state;
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.model != model || entry.tokens != opening) continue;
      entry.last_used = ++clock_;
      state = entry.state;
      break;
    }
  }
  if (!state) return false;
  if (llama_state_seq_set_data(ctx.get(), state->data(), state->size(), 0) != 0) return true;
  llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, -1, -1);
  return false;
}

void PrefixStates::save(InferenceContext& ctx, const llama_model* model,
                        std::vector<llama_token> opening) {
  auto state = copy_sequence(ctx);
  if (!state) return;

  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.model == model && entry.tokens == opening;
  });
  if (entries_.size() >= kCapacity) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
    entries_.erase(oldest);
  }
  entries_.push_back({model, std::move(opening), std::move(state), ++clock_});
}

void PrefixStates::forget_model(const llama_model* model) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [model](const Entry& entry) { return entry.model == model; });
}

void PrefixStates::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t PrefixStates::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConversationState::restore(InferenceContext& ctx, const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening) {
  const std::vector<std::size_t> ends = prompt_pieces(model, prompt, opening);
  std::shared_ptr<const std::vector<std::uint8_t>> state;
  std::size_t shared = 0;
  {
    std::lock_guard lock(mutex_);
    if (model_ != model || !state_) return 0;
    shared = shared_pieces(piece_ends_, ends, common_beginning(tokens_, prompt));
    if (shared <= opening.size()) return 0;
    state = state_;
  }
  llama_memory_t memory = llama_get_memory(ctx.get());
  if (llama_state_seq_set_data(ctx.get(), state->data(), state->size(), 0) != 0 &&
      llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(shared), -1)) {
    return shared;
  }
  llama_memory_seq_rm(memory, 0, -1, -1);
  return 0;
}

void ConversationState::save(InferenceContext& ctx, const llama_model* model,
                             std::vector<llama_token> prompt,
                             const std::vector<llama_token>& opening) {
  const bool trimmed = llama_memory_seq_rm(llama_get_memory(ctx.get()), 0,
                                           static_cast<llama_pos>(prompt.size()), -1);
  auto state = trimmed ? copy_sequence(ctx) : nullptr;
  std::vector<std::size_t> ends = prompt_pieces(model, prompt, opening);
  std::lock_guard lock(mutex_);
  if (!state) return forget();
  model_ = model;
  tokens_ = std::move(prompt);
  piece_ends_ = std::move(ends);
  state_ = std::move(state);
}

void ConversationState::forget_model(const llama_model* model) {
  std::lock_guard lock(mutex_);
  if (model_ == model) forget();
}

void ConversationState::clear() {
  std::lock_guard lock(mutex_);
  forget();
}

void ConversationState::forget() {
  model_ = nullptr;
  tokens_.clear();
  piece_ends_.clear();
  state_.reset();
}

std::size_t ConversationState::size() const {
  std::lock_guard lock(mutex_);
  return state_ ? tokens_.size() : 0;
}

ConversationState& conversation_state() {
  // Never destroyed, like the prefix states.
  static ConversationState* state = new ConversationState;
  return *state;
}

PrefixStates& prefix_states() {
  // Never destroyed: models may still be freed while the process exits.
  static PrefixStates* states = new PrefixStates;
  return *states;
}

std::vector<std::size_t> prompt_pieces(const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening) {
  std::vector<std::size_t> ends;
  if (is_proper_beginning(opening, prompt)) ends.push_back(opening.size());
  for (std::size_t start : assistant_turn_starts(model, prompt)) {
    if (start > (ends.empty() ? 0 : ends.back())) ends.push_back(start);
  }
  if (prompt.size() > (ends.empty() ? 0 : ends.back())) ends.push_back(prompt.size());
  return ends;
}

PromptDecoded decode_prompt_continuing(InferenceContext& ctx, TokenBatch& batch,
                                       const llama_model* model,
                                       const std::vector<llama_token>& prompt,
                                       const std::vector<llama_token>& opening,
                                       const PromptProgress& progress, const PromptStop& stop) {
  const std::size_t shared = conversation_state().restore(ctx, model, prompt, opening);
  if (shared == 0) return decode_prompt_reusing(ctx, batch, model, prompt, opening, progress, stop);
  auto whole = decode_pieces(ctx, batch, prompt, prompt_pieces(model, prompt, opening), shared,
                             progress, stop);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::nullopt;
  return batch.size() - 1;
}

PromptDecoded decode_prompt_reusing(InferenceContext& ctx, TokenBatch& batch,
                                    const llama_model* model,
                                    const std::vector<llama_token>& prompt,
                                    const std::vector<llama_token>& opening,
                                    const PromptProgress& progress, const PromptStop& stop) {
  if (prompt.empty()) {
    batch_clear(batch);
    if (auto decoded = decode(ctx, batch); !decoded) return std::unexpected(decoded.error());
  }
  std::size_t from = 0;
  if (is_proper_beginning(opening, prompt)) {
    PrefixStates& states = prefix_states();
    if (!states.restore(ctx, model, opening)) {
      auto whole = decode_span(ctx, batch, prompt, 0, opening.size(), progress, stop);
      if (!whole) return std::unexpected(whole.error());
      if (!*whole) return std::nullopt;
      states.save(ctx, model, opening);
    }
    from = opening.size();
  }
  auto whole = decode_pieces(ctx, batch, prompt, prompt_pieces(model, prompt, opening), from,
                             progress, stop);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::nullopt;
  return batch.size() - 1;
}

}  // namespace ardimon
