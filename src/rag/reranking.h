// The reranking model: a small cross-encoder GGUF model, run on the CPU in a
// model slot and contexts of its own, that reads a question together with
// one passage and gives one score of how well the passage answers it
// (higher is better). Retrieval reorders its best candidates by it, and
// declines a question no candidate scores well for; without the model,
// retrieval ranks as before.
//
// Thread contract: every member is safe from any thread. The slot's lock is
// held for a whole load and a whole scoring, so scorings never run
// concurrently. The inference backend must be initialised before a model is
// loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "inference/runtime.h"

namespace ardimon {

// A pair (question and passage, with the model's own marks) is cut at this
// many tokens, the passage's end dropped: a section's heading and first
// paragraphs say what it answers, and the cost grows with every token.
inline constexpr std::size_t kMaxRerankTokens = 192;

class RerankingState {
 public:
  RerankingState() = default;
  RerankingState(const RerankingState&) = delete;
  RerankingState& operator=(const RerankingState&) = delete;

  // Loads the model, CPU only, if the slot is empty. Does nothing without an
  // initialised backend; failures are silent.
  void load_model(const std::filesystem::path& model_file);
  bool is_model_loaded();
  // One score per passage, in order, all pairs in one decode on `threads`
  // threads (0: the decode default); none on any failure, without a model
  // or for a model that gives no score (one without a classifier head).
  std::optional<std::vector<float>> scores(std::string_view query,
                                           std::span<const std::string_view> passages,
                                           std::int32_t threads = 0);

 private:
  Guarded<LlamaModelPtr> slot_;
};

// The process-wide reranking state (never destroyed: the model lives until
// the process ends).
RerankingState& reranking_state();

}  // namespace ardimon
