#include "inference/seen_token_penalties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ardimon {
namespace {

constexpr std::int32_t kVocab = 2000;

// Logits of every sign (zero included) for ids 0..kVocab-1, in id order.
std::vector<llama_token_data> vocabulary_in_id_order(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> logit(-8.0f, 8.0f);
  std::vector<llama_token_data> candidates;
  for (llama_token id = 0; id < kVocab; ++id) {
    candidates.push_back({id, id % 97 == 0 ? 0.0f : logit(random), 0.0f});
  }
  return candidates;
}

// What the sampler leaves of `candidates` after accepting `history`.
std::vector<llama_token_data> penalized(llama_sampler* sampler,
                                        const std::vector<llama_token>& history,
                                        std::vector<llama_token_data> candidates) {
  for (llama_token token : history) llama_sampler_accept(sampler, token);
  llama_token_data_array array{candidates.data(), candidates.size(), -1, true};
  llama_sampler_apply(sampler, &array);
  EXPECT_EQ(array.data, candidates.data());
  candidates.resize(array.size);
  return candidates;
}

void expect_same_bits(const std::vector<llama_token_data>& ours,
                      const std::vector<llama_token_data>& theirs, const std::string& label) {
  ASSERT_EQ(ours.size(), theirs.size()) << label;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].id, theirs[i].id) << label;
    ASSERT_EQ(std::memcmp(&ours[i].logit, &theirs[i].logit, sizeof(float)), 0)
        << label << ": token " << ours[i].id << " " << ours[i].logit << " against "
        << theirs[i].logit;
  }
}

std::vector<llama_token> history_of(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  // Few distinct tokens, so that many repeat and the window's counts matter.
  std::uniform_int_distribution<llama_token> token(0, 60);
  std::vector<llama_token> history;
  for (std::size_t i = 0; i < length; ++i) history.push_back(token(random) * 31 % kVocab);
  return history;
}

// The answer's settings and others, histories shorter and longer than the
// window, candidates in id order and shuffled: llama.cpp's penalties sampler
// and ours leave the same logits, bit for bit.
TEST(SeenTokenPenalties, LeaveTheLogitsLlamaCppsPenaltiesLeave) {
  const struct {
    std::int32_t last_n;
    float repeat, frequency, presence;
    std::size_t history;
    bool shuffled;
  } cases[] = {
      {256, 1.1f, 0.0f, 0.0f, 40, false}, {256, 1.1f, 0.0f, 0.0f, 700, false},
      {4, 1.3f, 0.5f, 0.25f, 30, false},  {64, 0.9f, 0.1f, 1.0f, 300, false},
      {256, 1.1f, 0.0f, 0.0f, 700, true}, {4, 1.3f, 0.5f, 0.25f, 30, true},
      {0, 1.1f, 0.0f, 0.0f, 50, false},   {256, 1.0f, 0.0f, 0.0f, 50, false},
      {-1, 1.1f, 0.0f, 0.0f, 50, false},  {256, 1.1f, 0.0f, 0.0f, 0, false},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    const std::string label = "last_n " + std::to_string(c.last_n) + ", repeat " +
                              std::to_string(c.repeat) + ", history " + std::to_string(c.history) +
                              (c.shuffled ? ", shuffled" : "");
    std::vector<llama_token_data> candidates = vocabulary_in_id_order(++seed);
    if (c.shuffled) std::shuffle(candidates.begin(), candidates.end(), std::mt19937(seed));
    const std::vector<llama_token> history = history_of(c.history, seed);
    llama_sampler* ours = init_seen_token_penalties(c.last_n, c.repeat, c.frequency, c.presence);
    llama_sampler* theirs =
        llama_sampler_init_penalties(kVocab, c.last_n, c.repeat, c.frequency, c.presence);
    expect_same_bits(penalized(ours, history, candidates), penalized(theirs, history, candidates),
                     label);
    llama_sampler_free(ours);
    llama_sampler_free(theirs);
  }
}

// A shortened list (after top-k, say) in which a remembered token's id points
// past the end or at another token is penalized candidate by candidate.
TEST(SeenTokenPenalties, AShortListIsPenalizedCandidateByCandidate) {
  std::vector<llama_token_data> candidates = {{1500, 2.0f, 0}, {3, -1.0f, 0}, {0, 4.0f, 0}};
  llama_sampler* sampler = init_seen_token_penalties(16, 2.0f, 0.0f, 0.0f);
  const auto out = penalized(sampler, {1500, 3, 7}, candidates);
  EXPECT_FLOAT_EQ(out[0].logit, 1.0f);
  EXPECT_FLOAT_EQ(out[1].logit, -2.0f);
  EXPECT_FLOAT_EQ(out[2].logit, 4.0f);
  llama_sampler_free(sampler);
}

// A clone carries the window on; a reset forgets it.
TEST(SeenTokenPenalties, ACloneKeepsTheWindowAndAResetForgetsIt) {
  const std::vector<llama_token_data> candidates = vocabulary_in_id_order(7);
  llama_sampler* original = init_seen_token_penalties(256, 1.1f, 0.0f, 0.0f);
  const auto before = penalized(original, history_of(100, 7), candidates);
  llama_sampler* copy = llama_sampler_clone(original);
  expect_same_bits(penalized(copy, {}, candidates), before, "clone");
  llama_sampler_reset(original);
  expect_same_bits(penalized(original, {}, candidates), candidates, "reset");
  llama_sampler_free(original);
  llama_sampler_free(copy);
}

}  // namespace
}  // namespace ardimon
