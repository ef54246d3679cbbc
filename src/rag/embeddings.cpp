#include "rag/embeddings.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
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

// Passages embedded together in one decode while the vectors are built, and
// the most tokens such a decode takes: several sequences per decode keep the
// matrix products wide.
constexpr std::size_t kBuildSequences = 16;
constexpr std::size_t kBuildBatchTokens = 2048;

// The vectors are built in the background, beside a question that may be
// decoding on every core: a quarter of the decode threads.
std::int32_t build_threads() { return std::max(1, decode_thread_count() / 4); }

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

// Whether the model closes its input with a token of its own ([SEP], </s>).
bool closes_input(const llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  return llama_vocab_get_add_eos(vocab) || llama_vocab_get_add_sep(vocab);
}

// "query: " or "passage: " + text, tokenised within the model's own opening
// and closing tokens (without them a BERT model's vectors are other ones:
// cosine 0.83 with its reference implementation's) and cut at
// kMaxEmbeddingTokens, the closing one kept; none when it does not tokenise
// or gives no token.
std::optional<std::vector<llama_token>> embedding_input(const llama_model* model,
                                                        std::string_view text, bool is_query) {
  std::string input(is_query ? kQueryPrefix : kPassagePrefix);
  input.append(first_bytes_embedded(text));
  auto tokens = tokenize(model, input, Markers::as_text, Framing::model);
  if (!tokens || tokens->empty()) return std::nullopt;
  if (tokens->size() > static_cast<std::size_t>(kMaxEmbeddingTokens)) {
    const llama_token last = tokens->back();
    tokens->resize(kMaxEmbeddingTokens);
    if (closes_input(model)) tokens->back() = last;
  }
  return std::move(*tokens);
}

// The unit-length pooled embeddings of `inputs`, each its own sequence of one
// decode on `threads` threads (0: the decode default).
std::optional<VectorList> run_embeddings(llama_model* model,
                                         std::span<const std::vector<llama_token>> inputs,
                                         std::int32_t threads) {
  std::size_t total = 0;
  for (const auto& tokens : inputs) total += tokens.size();
  if (total == 0) return std::nullopt;
  auto ctx = new_embedding_context(model, static_cast<std::uint32_t>(total),
                                   static_cast<std::uint32_t>(inputs.size()), threads);
  if (!ctx) return std::nullopt;
  TokenBatch batch = batch_new(static_cast<std::int32_t>(total));
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    for (std::size_t k = 0; k < inputs[s].size(); ++k) {
      if (!batch_add(batch, inputs[s][k], static_cast<llama_pos>(k), true,
                     static_cast<llama_seq_id>(s))) {
        return std::nullopt;
      }
    }
  }
  if (!decode(*ctx, batch)) return std::nullopt;
  VectorList vectors;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    const float* pooled = llama_get_embeddings_seq(ctx->get(), static_cast<llama_seq_id>(s));
    if (pooled == nullptr) return std::nullopt;
    vectors.emplace_back(pooled, pooled + llama_model_n_embd(model));
    normalise(vectors.back());
  }
  return vectors;
}

// Consecutive groups of `inputs`, each at most kBuildSequences long and
// kBuildBatchTokens in all (a longer single input stands alone): [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> build_batches(
    const std::vector<std::vector<llama_token>>& inputs) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t begin = 0;
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const bool full = i - begin == kBuildSequences || tokens + inputs[i].size() > kBuildBatchTokens;
    if (i > begin && full) {
      batches.emplace_back(begin, i);
      begin = i;
      tokens = 0;
    }
    tokens += inputs[i].size();
  }
  if (begin < inputs.size()) batches.emplace_back(begin, inputs.size());
  return batches;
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
  auto tokens = embedding_input(model, text, is_query);
  if (!tokens) return std::nullopt;
  auto vectors = run_embeddings(model, std::span(&*tokens, 1), 0);
  if (!vectors) return std::nullopt;
  return std::move(vectors->front());
}

std::optional<VectorList> EmbeddingState::embed_passages(std::span<const Passage> passages) {
  std::vector<std::vector<llama_token>> inputs;
  {
    auto slot = slot_.lock();
    if (!slot || !**slot) return std::nullopt;
    for (const Passage& passage : passages) {
      auto tokens = embedding_input((**slot).get(), passage.text, false);
      if (!tokens) return std::nullopt;
      inputs.push_back(std::move(*tokens));
    }
  }
  VectorList vectors;
  for (const auto& [begin, end] : build_batches(inputs)) {
    // The lock is taken per batch, so a question's embedding waits for one
    // batch at most.
    auto slot = slot_.lock();
    if (!slot || !**slot) return std::nullopt;
    auto batch = run_embeddings((**slot).get(), std::span(inputs).subspan(begin, end - begin),
                                build_threads());
    if (!batch) return std::nullopt;
    for (auto& vector : *batch) vectors.push_back(std::move(vector));
  }
  return vectors;
}

void EmbeddingState::ensure_passage_vectors(const std::vector<Passage>& passages,
                                            CachedReference file) {
  {
    auto vectors = vectors_.lock();
    if (!vectors) return;
    if (**vectors && (**vectors)->passages == &passages) return;
  }
  std::optional<VectorCacheLocation> location = cache_location();
  if (location) location->path = vector_cache_path(location->path, file);
  auto built =
      load_or_build_vectors(passages, location, dimension(),
                            [this](std::span<const Passage> all) { return embed_passages(all); });
  if (!built) return;
  auto vectors = vectors_.lock();
  if (vectors && (!**vectors || (**vectors)->passages != &passages))
    **vectors = OwnedVectors{&passages, std::move(*built)};
}

bool EmbeddingState::has_passage_vectors(const std::vector<Passage>& owner) {
  auto held = vectors_.lock();
  return held && **held && (**held)->passages == &owner;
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
  const KnowledgeIndex& index = knowledge_index();
  embedding_state().ensure_passage_vectors(
      index.passages, index.pack_version == 0 ? CachedReference::builtin : CachedReference::pack);
}

}  // namespace ardimon
