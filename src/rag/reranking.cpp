#include "rag/reranking.h"

#include <string>

namespace ardimon {
namespace {

// A passage far longer than the pair can take is cut before it is
// tokenised, at the start of a character.
std::string_view first_bytes_read(std::string_view text) {
  constexpr std::size_t kBytes = kMaxRerankTokens * 32;
  if (text.size() <= kBytes) return text;
  std::size_t end = kBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The pair as a cross-encoder was trained on it: [BOS] query [EOS] [SEP]
// passage [EOS], each mark where the model's vocabulary asks for it, the
// passage cut so the pair fits kMaxRerankTokens. None when a text does not
// tokenise or no passage token fits.
std::optional<std::vector<llama_token>> pair_input(const llama_model* model,
                                                   const std::vector<llama_token>& query,
                                                   std::string_view passage) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto passage_tokens = tokenize(model, first_bytes_read(passage), Markers::as_text);
  if (!passage_tokens) return std::nullopt;
  const bool add_eos = llama_vocab_get_add_eos(vocab);
  std::vector<llama_token> pair;
  if (llama_vocab_get_add_bos(vocab)) pair.push_back(llama_vocab_bos(vocab));
  pair.insert(pair.end(), query.begin(), query.end());
  if (add_eos) pair.push_back(llama_vocab_eos(vocab));
  if (llama_vocab_get_add_sep(vocab)) pair.push_back(llama_vocab_sep(vocab));
  const std::size_t closing = add_eos ? 1 : 0;
  if (pair.size() + closing >= kMaxRerankTokens) return std::nullopt;
  const std::size_t room = kMaxRerankTokens - closing - pair.size();
  const std::size_t taken = std::min(room, passage_tokens->size());
  if (taken == 0) return std::nullopt;
  pair.insert(pair.end(), passage_tokens->begin(), passage_tokens->begin() + taken);
  if (add_eos) pair.push_back(llama_vocab_eos(vocab));
  return pair;
}

// The scores of `pairs`, each its own sequence of one decode. A decode's
// attention spans all its tokens, masked, so its cost grows with the square
// of their number: a few pairs per decode keep it near linear.
constexpr std::size_t kPairsPerDecode = 4;

std::optional<std::vector<float>> score_pairs(llama_model* model,
                                              std::span<const std::vector<llama_token>> pairs,
                                              std::int32_t threads) {
  std::size_t total = 0;
  for (const auto& tokens : pairs) total += tokens.size();
  auto ctx =
      new_embedding_context(model, static_cast<std::uint32_t>(total),
                            static_cast<std::uint32_t>(pairs.size()), threads, Pooling::rank);
  if (!ctx) return std::nullopt;
  TokenBatch batch = batch_new(static_cast<std::int32_t>(total));
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    for (std::size_t k = 0; k < pairs[s].size(); ++k) {
      if (!batch_add(batch, pairs[s][k], static_cast<llama_pos>(k), true,
                     static_cast<llama_seq_id>(s))) {
        return std::nullopt;
      }
    }
  }
  if (!decode(*ctx, batch)) return std::nullopt;
  std::vector<float> found;
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    const float* score = llama_get_embeddings_seq(ctx->get(), static_cast<llama_seq_id>(s));
    if (score == nullptr) return std::nullopt;
    found.push_back(*score);
  }
  return found;
}

}  // namespace

void RerankingState::load_model(const std::filesystem::path& model_file) {
  if (!backend_initialized()) return;
  auto slot = slot_.lock();
  if (!slot || **slot) return;
  if (auto model = load_model_file_cpu_only(model_file)) **slot = std::move(*model);
}

bool RerankingState::is_model_loaded() {
  auto slot = slot_.lock();
  return slot && **slot;
}

std::optional<std::vector<float>> RerankingState::scores(std::string_view query,
                                                         std::span<const std::string_view> passages,
                                                         std::int32_t threads) {
  if (passages.empty()) return std::vector<float>{};
  auto slot = slot_.lock();
  if (!slot || !**slot) return std::nullopt;
  llama_model* model = (**slot).get();
  if (llama_model_n_cls_out(model) < 1) return std::nullopt;
  auto query_tokens = tokenize(model, first_bytes_read(query), Markers::as_text);
  if (!query_tokens || query_tokens->empty()) return std::nullopt;
  // A question longer than half the pair keeps its first half's tokens.
  if (query_tokens->size() > kMaxRerankTokens / 2) query_tokens->resize(kMaxRerankTokens / 2);
  std::vector<std::vector<llama_token>> inputs;
  for (std::string_view passage : passages) {
    auto pair = pair_input(model, *query_tokens, passage);
    if (!pair) return std::nullopt;
    inputs.push_back(std::move(*pair));
  }
  std::vector<float> found;
  for (std::size_t begin = 0; begin < inputs.size(); begin += kPairsPerDecode) {
    const std::size_t end = std::min(inputs.size(), begin + kPairsPerDecode);
    auto group = score_pairs(model, std::span(inputs).subspan(begin, end - begin), threads);
    if (!group) return std::nullopt;
    found.insert(found.end(), group->begin(), group->end());
  }
  return found;
}

RerankingState& reranking_state() {
  static RerankingState* state = new RerankingState;
  return *state;
}

}  // namespace ardimon
