#include "inference/seen_token_penalties.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace ardimon {
namespace {

struct Penalties {
  std::int32_t last_n;
  float repeat;
  float frequency;
  float presence;
  std::deque<llama_token> recent;
  std::unordered_map<llama_token, int> counts;

  bool disabled() const {
    return last_n == 0 || (repeat == 1.0f && frequency == 0.0f && presence == 0.0f);
  }

  // The same operations in the same order as llama.cpp's, so the same bits.
  void penalize(llama_token_data& candidate, int count) const {
    if (candidate.logit <= 0) {
      candidate.logit *= repeat;
    } else {
      candidate.logit /= repeat;
    }
    candidate.logit -= float(count) * frequency + float(count > 0) * presence;
  }
};

Penalties& state(llama_sampler* sampler) { return *static_cast<Penalties*>(sampler->ctx); }

const char* name(const llama_sampler*) { return "seen-token penalties"; }

void accept(llama_sampler* sampler, llama_token token) {
  Penalties& p = state(sampler);
  if (p.last_n == 0) return;
  ++p.counts[token];
  if (p.recent.size() >= static_cast<std::size_t>(p.last_n)) {
    const llama_token oldest = p.recent.front();
    p.recent.pop_front();
    if (--p.counts[oldest] == 0) p.counts.erase(oldest);
  }
  p.recent.push_back(token);
}

// Every remembered token sits at its own id in the list.
bool in_id_order(const Penalties& p, const llama_token_data_array& candidates) {
  for (const auto& [token, count] : p.counts) {
    if (token < 0 || static_cast<std::size_t>(token) >= candidates.size ||
        candidates.data[token].id != token) {
      return false;
    }
  }
  return true;
}

void apply(llama_sampler* sampler, llama_token_data_array* candidates) {
  const Penalties& p = state(sampler);
  if (p.disabled()) return;
  if (in_id_order(p, *candidates)) {
    for (const auto& [token, count] : p.counts) p.penalize(candidates->data[token], count);
  } else {
    for (std::size_t i = 0; i < candidates->size; ++i) {
      const auto found = p.counts.find(candidates->data[i].id);
      if (found != p.counts.end()) p.penalize(candidates->data[i], found->second);
    }
  }
  candidates->sorted = false;
}

void reset(llama_sampler* sampler) {
  state(sampler).recent.clear();
  state(sampler).counts.clear();
}

llama_sampler* clone(const llama_sampler* sampler);

void free_state(llama_sampler* sampler) { delete static_cast<Penalties*>(sampler->ctx); }

llama_sampler_i interface = {
    .name = name,
    .accept = accept,
    .apply = apply,
    .reset = reset,
    .clone = clone,
    .free = free_state,
};

llama_sampler* clone(const llama_sampler* sampler) {
  return llama_sampler_init(&interface,
                            new Penalties(*static_cast<const Penalties*>(sampler->ctx)));
}

}  // namespace

llama_sampler* init_seen_token_penalties(std::int32_t last_n, float repeat, float frequency,
                                         float presence) {
  return llama_sampler_init(
      &interface, new Penalties{std::max(last_n, 0), repeat, frequency, presence, {}, {}});
}

}  // namespace ardimon
