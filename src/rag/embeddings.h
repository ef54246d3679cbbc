// The embedding model and the passage vectors: a small GGUF model, run on
// the CPU in a model slot and contexts of its own, that turns a text into a
// unit-length vector, and one such vector per knowledge passage, kept in
// memory once built and cached in models/embed-vectors.cache.
//
// Thread contract: every member is safe from any thread. The three parts
// (EmbeddingModelSlot, VectorCacheLocation, PassageVectors) each have their
// own lock and no two of them are held at once. The slot's lock is held for
// a whole load and a whole embedding (the passage build takes it once per
// batch of passages), so embeddings never run concurrently.
// The vectors' lock is held only to test, store or compute similarities; the
// slow build runs without it, and when two threads build at once the first
// to store wins. The inference backend must be initialised before a model is
// loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/guarded.h"
#include "inference/runtime.h"
#include "rag/knowledge_index.h"
#include "rag/vector_cache.h"

namespace ardimon {

// The catalogue's embedding model was trained on inputs of up to 128
// tokens, and its vectors of longer ones drift away from the text's topic:
// cut at 128, five questions in other words found their section at ranks
// 1, 2, 2, 2 and 20 among 80; cut at 512, far lower (sentence-transformers
// itself cuts this model's inputs at 128).
inline constexpr std::int32_t kMaxEmbeddingTokens = 128;
inline constexpr std::string_view kQueryPrefix = "query: ";
inline constexpr std::string_view kPassagePrefix = "passage: ";

using EmbeddingModelSlot = Guarded<LlamaModelPtr>;
// The vectors and the passage list they were made for (an index lives until
// the process ends, so its address names it).
struct OwnedVectors {
  const std::vector<Passage>* passages = nullptr;
  VectorList vectors;
};
using PassageVectors = Guarded<std::optional<OwnedVectors>>;

class EmbeddingState {
 public:
  EmbeddingState() = default;
  EmbeddingState(const EmbeddingState&) = delete;
  EmbeddingState& operator=(const EmbeddingState&) = delete;

  // Records the cache location (data dir models/embed-vectors.cache and the
  // model file's size) and loads the model, CPU only, if the slot is empty.
  // Does nothing without an initialised backend; failures are silent.
  void load_model(const Env& env, const std::filesystem::path& model_file);
  bool is_model_loaded();
  // Components per vector of the loaded model; 0 without one.
  std::uint32_t dimension();
  // The unit-length embedding of "query: " or "passage: " + text, cut at
  // kMaxEmbeddingTokens tokens; none on any failure or without a model.
  std::optional<std::vector<float>> embed(std::string_view text, bool is_query);
  // The passage embeddings of `passages`, in order: several passages per
  // decode, on a quarter of the decode threads, the model's lock taken for
  // one decode at a time. None on any failure or without a model.
  std::optional<VectorList> embed_passages(std::span<const Passage> passages);
  // Makes the vectors of `passages` present if it can, from the cache file
  // `file` or by embedding every passage; slow, so it runs in the
  // background. Vectors of another passage list (an index the reference
  // has been updated from) are dropped and rebuilt.
  void ensure_passage_vectors(const std::vector<Passage>& passages,
                              CachedReference file = CachedReference::builtin);
  // Whether the vectors of `passages` are ready; until then retrieval goes
  // by words only.
  bool has_passage_vectors(const std::vector<Passage>& passages);
  // The similarity of `query` with every vector of `passages`; none while
  // they are absent or belong to another passage list.
  std::optional<std::vector<float>> similarities(const std::vector<float>& query,
                                                 const std::vector<Passage>& passages);
  std::optional<VectorCacheLocation> cache_location();

 private:
  EmbeddingModelSlot slot_;
  Guarded<std::optional<VectorCacheLocation>> location_;
  PassageVectors vectors_;
};

// The process-wide embedding state (never destroyed: the model lives until
// the process ends).
EmbeddingState& embedding_state();

void load_embedding_model(const Env& env, const std::filesystem::path& model_file);
bool is_embedding_model_loaded();
std::optional<std::vector<float>> embed_text(std::string_view text, bool is_query);
// For the knowledge index in use, in the cache file of its kind (built-in
// or pack); the embedding preparation builds them right after the model
// loads.
void ensure_passage_vectors();

}  // namespace ardimon
