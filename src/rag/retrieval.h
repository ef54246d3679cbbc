// Retrieval for a question: ranks the knowledge passages against a few query
// texts by shared words and, when an embedding model is loaded, by vector
// similarity, merges all rankings by reciprocal rank fusion and returns at
// most three passages. A query that neither its words nor its meaning bring
// near the reference finds nothing.
//
// Thread contract: the ranking functions are pure. rank_passages and
// retrieve_passages_with call the EmbeddingSide from the calling thread only;
// retrieve_passages is safe from any thread (it reads the shared index and
// the process-wide embedding state, which guard themselves).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/question_context.h"
#include "rag/knowledge_index.h"

namespace ardimon {

inline constexpr std::size_t kCandidateListLength = 10;
inline constexpr std::size_t kResultLength = 3;

// How meaning takes part, measured with the multilingual sentence encoder on
// the tuning questions told as situations (ardimon-knowledge eval): a
// question whose words fit the reference is declined when no passage comes
// within kSimilarityWithWords of it in meaning, one whose words do not fit
// (or that has none) unless a passage reaches kSimilarityAlone.
inline constexpr float kSimilarityWithWords = 0.30f;
inline constexpr float kSimilarityAlone = 0.45f;
// The meaning list holds the passages within this of the closest one.
inline constexpr float kSimilarityNearBest = 0.15f;
// Fusion: a passage at 0-based position r of a list earns
// weight / (r + kFusionConstant + 1); the word list weighs 1.
inline constexpr float kFusionConstant = 2.0f;
inline constexpr float kMeaningListWeight = 0.5f;

// The meaning side of retrieval, as the ranking needs it.
class EmbeddingSide {
 public:
  virtual ~EmbeddingSide() = default;
  virtual bool is_loaded() = 0;
  // The unit-length vector of a question; none on any failure.
  virtual std::optional<std::vector<float>> embed_query(std::string_view query) = 0;
  // Whether the passage vectors are built; they are built in the background,
  // and until then retrieval goes by words only.
  virtual bool has_passage_vectors() = 0;
  // The similarity of `query` with every passage vector, computed while the
  // vectors are held; none when no passage vectors exist.
  virtual std::optional<std::vector<float>> similarities(const std::vector<float>& query) = 0;
};

// The process-wide embedding model and the passage vectors of `index`.
class ProcessEmbeddings final : public EmbeddingSide {
 public:
  explicit ProcessEmbeddings(const KnowledgeIndex& index) : index_(index) {}
  bool is_loaded() override;
  std::optional<std::vector<float>> embed_query(std::string_view query) override;
  bool has_passage_vectors() override;
  std::optional<std::vector<float>> similarities(const std::vector<float>& query) override;

 private:
  const KnowledgeIndex& index_;
};

struct ScoredPassage {
  std::size_t index;  // position in KnowledgeIndex::passages
  float score;        // fused score
  bool operator==(const ScoredPassage&) const = default;
};

// The terms of one query with repeats removed, each at its first position.
std::vector<std::string> query_words(const KnowledgeIndex& index, std::string_view query);

// The word ranking of the query words, best first, at most 10; none when
// the best passage matches too little of them (see rag/word_ranking.h).
std::vector<std::size_t> keyword_candidates(const KnowledgeIndex& index,
                                            const std::vector<std::string>& query_words);

// Passages with a similarity of at least `floor`, best first, at most 10
// (a similarity that is not a number never qualifies).
std::vector<std::size_t> semantic_candidates(const std::vector<float>& similarities, float floor);

// Dot product over the shorter of the two vectors, summed in order.
float similarity(const std::vector<float>& query, const std::vector<float>& passage);

// One ranked list of passages, best first, and what its places weigh.
struct RankedList {
  std::vector<std::size_t> passages;
  float weight = 1.0f;
};

// Reciprocal rank fusion of ranked lists: best `limit` passages, best first.
std::vector<ScoredPassage> fuse_rankings(const std::vector<RankedList>& lists, std::size_t limit);

// The whole ranking for a list of queries, over an injected index and
// embedding side; `limit` passages at most.
std::vector<ScoredPassage> rank_passages(const KnowledgeIndex& index, EmbeddingSide& embeddings,
                                         const std::vector<std::string>& queries,
                                         std::size_t limit = kResultLength);

// rank_passages, as passage texts.
std::vector<std::string> retrieve_passages_with(const KnowledgeIndex& index,
                                                EmbeddingSide& embeddings,
                                                const std::vector<std::string>& queries);

// rank_passages over `index` (one that knowledge_index gave) and the
// process-wide embedding model. The caller reads the index once and keeps
// it for everything it does with the positions: a reference put in use
// meanwhile has positions of its own.
std::vector<ScoredPassage> rank_knowledge_passages(const KnowledgeIndex& index,
                                                   const std::vector<std::string>& queries,
                                                   std::size_t limit = kResultLength);

// At most three passage texts for the queries, best first. Never fails.
std::vector<std::string> retrieve_passages(const std::vector<std::string>& queries);

// Where passage `index` of the index comes from.
PassageSource passage_source(const KnowledgeIndex& index, std::size_t passage);

// The text the model reads for a passage: its warning first, on a line of
// its own, when it may be out of date today.
std::string passage_text_for_model(const KnowledgeIndex& index, std::size_t passage,
                                   CalendarDate today);

// retrieve_passages with each passage's source: what an answer's prompt
// uses, with the warnings of passage_text_for_model.
std::vector<RetrievedPassage> retrieve_passage_sources(const std::vector<std::string>& queries,
                                                       CalendarDate today);

}  // namespace ardimon
