#include "rag/embeddings.h"

#include <cmath>
#include <memory>
#include <string>
#include <system_error>

#include "inference/runtime.h"
#include "rag/retrieval.h"

namespace ardimon {
namespace {

void normalise(std::vector<float>& vector) {
  float sum = 0.0f;
  for (float component : vector) sum += component * component;
  if (!(sum > 0.0f)) return;
  const float length = std::sqrt(sum);
  for (float& component : vector) component /= length;
}

// The pooled embedding of `tokens` (at most 512 of them).
std::optional<std::vector<float>> run_embedding(llama_model* model,
                                                const std::vector<llama_token>& tokens) {
  const std::int32_t n =
      std::min<std::int32_t>(static_cast<std::int32_t>(tokens.size()), kMaxEmbeddingTokens);
  auto ctx = new_embedding_context(model, static_cast<std::uint32_t>(n));
  if (!ctx) return std::nullopt;
  TokenBatch batch = batch_new(n);
  for (std::int32_t k = 0; k < n; ++k) {
    if (!batch_add(batch, tokens[static_cast<std::size_t>(k)], k, true)) return std::nullopt;
  }
  if (!decode(*ctx, batch)) return std::nullopt;
  const float* pooled = llama_get_embeddings_seq(ctx->get(), 0);
  if (pooled == nullptr) return std::nullopt;
  std::vector<float> vector(pooled, pooled + llama_model_n_embd(model));
  normalise(vector);
  return vector;
}

// Only the first kMaxEmbeddingTokens tokens are embedded, so a text far
// longer than they can take is cut before it is tokenised, at the start of
// a character.
std::string_view first_bytes_embedded(std::string_view text) {
  constexpr std::size_t kBytes = static_cast<std::size_t>(kMaxEmbeddingTokens) * 32;
  if (text.size() <= kBytes) return text;
  std::size_t end = kBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<VectorCacheLocation> locate_cache(const Env& env,
                                                const std::filesystem::path& model_file) {
  auto data_dir = env.data_dir();
  if (!data_dir) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(model_file, ec);
  if (ec) return std::nullopt;
  return VectorCacheLocation{*data_dir / "models" / "embed-vectors.cache", size};
}

}  // namespace

void EmbeddingState::load_model(const Env& env, const std::filesystem::path& model_file) {
  if (!backend_initialized()) return;
  if (auto location = locate_cache(env, model_file)) {
    if (auto held = location_.lock()) **held = std::move(*location);
  }
  auto slot = slot_.lock();
  if (!slot || **slot) return;
  if (auto model = load_model_file_cpu_only(model_file)) **slot = std::move(*model);
}

bool EmbeddingState::is_model_loaded() {
  auto slot = slot_.lock();
  return slot && **slot;
}

std::uint32_t EmbeddingState::dimension() {
  auto slot = slot_.lock();
  if (!slot || !**slot) return 0;
  return static_cast<std::uint32_t>(llama_model_n_embd((**slot).get()));
}

std::optional<std::vector<float>> EmbeddingState::embed(std::string_view text, bool is_query) {
  auto slot = slot_.lock();
  if (!slot || !**slot) return std::nullopt;
  llama_model* model = (**slot).get();
  std::string input(is_query ? kQueryPrefix : kPassagePrefix);
  input.append(first_bytes_embedded(text));
  auto tokens = tokenize(model, input, Markers::as_text);
  if (!tokens || tokens->empty()) return std::nullopt;
  return run_embedding(model, *tokens);
}

void EmbeddingState::ensure_passage_vectors(const std::vector<Passage>& passages) {
  {
    auto vectors = vectors_.lock();
    if (!vectors) return;
    if (**vectors && (**vectors)->passages == &passages) return;
  }
  std::optional<VectorCacheLocation> location = cache_location();
  auto built = load_or_build_vectors(passages, location, dimension(),
                                     [this](std::string_view text) { return embed(text, false); });
  if (!built) return;
  auto vectors = vectors_.lock();
  if (vectors && (!**vectors || (**vectors)->passages != &passages))
    **vectors = OwnedVectors{&passages, std::move(*built)};
}

std::optional<std::vector<float>> EmbeddingState::similarities(const std::vector<float>& query,
                                                               const std::vector<Passage>& owner) {
  auto held = vectors_.lock();
  if (!held || !**held || (**held)->passages != &owner) return std::nullopt;
  const VectorList& passages = (**held)->vectors;
  std::vector<float> table;
  table.reserve(passages.size());
  for (const auto& passage : passages) table.push_back(similarity(query, passage));
  return table;
}

std::optional<VectorCacheLocation> EmbeddingState::cache_location() {
  auto location = location_.lock();
  if (!location) return std::nullopt;
  return **location;
}

EmbeddingState& embedding_state() {
  static EmbeddingState* state = new EmbeddingState;
  return *state;
}

void load_embedding_model(const Env& env, const std::filesystem::path& model_file) {
  embedding_state().load_model(env, model_file);
}

bool is_embedding_model_loaded() { return embedding_state().is_model_loaded(); }

std::optional<std::vector<float>> embed_text(std::string_view text, bool is_query) {
  return embedding_state().embed(text, is_query);
}

void ensure_passage_vectors() {
  embedding_state().ensure_passage_vectors(knowledge_index().passages);
}

}  // namespace ardimon
