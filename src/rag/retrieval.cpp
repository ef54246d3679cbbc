#include "rag/retrieval.h"

#include <algorithm>
#include <unordered_set>

#include "inference/unicode_text.h"
#include "rag/embeddings.h"
#include "rag/terms.h"

namespace ardimon {
namespace {

struct Candidate {
  std::size_t index;
  float score;
};

// Best first; equal or unordered scores keep their order.
void sort_best_first(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

std::vector<std::size_t> first_indices(const std::vector<Candidate>& candidates,
                                       std::size_t limit) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
    indices.push_back(candidates[i].index);
  }
  return indices;
}

void add_if_nonempty(std::vector<RankedList>& lists, std::vector<std::size_t> passages,
                     float weight) {
  if (!passages.empty()) lists.push_back({std::move(passages), weight});
}

float closest(const std::vector<float>& similarities) {
  float best = -1.0f;
  for (float s : similarities) best = std::max(best, s);  // a NaN never wins
  return best;
}

// The similarity table of an embedded query, when passage vectors exist; a
// question asked while they are built is not kept waiting for them.
std::optional<std::vector<float>> query_similarities(EmbeddingSide& embeddings,
                                                     std::string_view query) {
  if (!embeddings.is_loaded() || !embeddings.has_passage_vectors()) return std::nullopt;
  auto vector = embeddings.embed_query(query);
  if (!vector) return std::nullopt;
  return embeddings.similarities(*vector);
}

}  // namespace

bool ProcessEmbeddings::is_loaded() { return embedding_state().is_model_loaded(); }

std::optional<std::vector<float>> ProcessEmbeddings::embed_query(std::string_view query) {
  return embedding_state().embed(query, true);
}

bool ProcessEmbeddings::has_passage_vectors() {
  return embedding_state().has_passage_vectors(index_.passages);
}

std::optional<std::vector<float>> ProcessEmbeddings::similarities(const std::vector<float>& query) {
  return embedding_state().similarities(query, index_.passages);
}

std::vector<std::string> query_words(const KnowledgeIndex& index, std::string_view query) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::string& term : extract_terms(query, index.words.abbreviations)) {
    if (seen.insert(term).second) words.push_back(std::move(term));
  }
  return words;
}

std::vector<std::size_t> keyword_candidates(const KnowledgeIndex& index,
                                            const std::vector<std::string>& query_words) {
  std::vector<std::size_t> indices;
  for (const RankedPassage& ranked : rank_words(index, query_words, kCandidateListLength)) {
    indices.push_back(ranked.index);
  }
  return indices;
}

std::vector<std::size_t> semantic_candidates(const std::vector<float>& similarities, float floor) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < similarities.size(); ++i) {
    if (similarities[i] >= floor) candidates.push_back({i, similarities[i]});
  }
  sort_best_first(candidates);
  return first_indices(candidates, kCandidateListLength);
}

float similarity(const std::vector<float>& query, const std::vector<float>& passage) {
  const std::size_t n = std::min(query.size(), passage.size());
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) sum += query[j] * passage[j];
  return sum;
}

std::vector<ScoredPassage> fuse_rankings(const std::vector<RankedList>& lists, std::size_t limit) {
  std::vector<Candidate> fused;  // in order of first appearance
  for (const RankedList& list : lists) {
    for (std::size_t r = 0; r < list.passages.size(); ++r) {
      const std::size_t passage = list.passages[r];
      const float earned = list.weight / (static_cast<float>(r) + kFusionConstant + 1.0f);
      auto found = std::find_if(fused.begin(), fused.end(),
                                [&](const Candidate& c) { return c.index == passage; });
      if (found == fused.end()) {
        fused.push_back({passage, earned});
      } else {
        found->score += earned;
      }
    }
  }
  sort_best_first(fused);
  std::vector<ScoredPassage> best;
  for (std::size_t i = 0; i < fused.size() && i < limit; ++i) {
    best.push_back({fused[i].index, fused[i].score});
  }
  return best;
}

std::vector<ScoredPassage> rank_passages(const KnowledgeIndex& index, EmbeddingSide& embeddings,
                                         const std::vector<std::string>& queries,
                                         std::size_t limit) {
  std::vector<RankedList> lists;
  for (const std::string& query : queries) {
    if (trim_unicode_white_space(query).empty()) continue;
    const std::vector<std::string> words = query_words(index, query);
    std::vector<std::size_t> keyword;
    if (!words.empty()) keyword = keyword_candidates(index, words);
    if (auto similarities = query_similarities(embeddings, query)) {
      const float best = closest(*similarities);
      if (best < (keyword.empty() ? kSimilarityAlone : kSimilarityWithWords)) continue;
      add_if_nonempty(lists, std::move(keyword), 1.0f);
      add_if_nonempty(lists, semantic_candidates(*similarities, best - kSimilarityNearBest),
                      kMeaningListWeight);
      continue;
    }
    // By words alone, nothing fits a question whose words the passages do
    // not answer.
    add_if_nonempty(lists, std::move(keyword), 1.0f);
  }
  return fuse_rankings(lists, limit);
}

std::vector<std::string> retrieve_passages_with(const KnowledgeIndex& index,
                                                EmbeddingSide& embeddings,
                                                const std::vector<std::string>& queries) {
  std::vector<std::string> texts;
  for (const ScoredPassage& best : rank_passages(index, embeddings, queries)) {
    texts.push_back(index.passages[best.index].text);
  }
  return texts;
}

std::vector<ScoredPassage> rank_knowledge_passages(const KnowledgeIndex& index,
                                                   const std::vector<std::string>& queries,
                                                   std::size_t limit) {
  ProcessEmbeddings embeddings(index);
  return rank_passages(index, embeddings, queries, limit);
}

std::vector<std::string> retrieve_passages(const std::vector<std::string>& queries) {
  const KnowledgeIndex& index = knowledge_index();
  ProcessEmbeddings embeddings(index);
  return retrieve_passages_with(index, embeddings, queries);
}

PassageSource passage_source(const KnowledgeIndex& index, std::size_t passage) {
  const Passage& found = index.passages[passage];
  return PassageSource{found.document, found.heading, found.section, found.key};
}

std::string passage_text_for_model(const KnowledgeIndex& index, std::size_t passage,
                                   CalendarDate today) {
  const std::string& text = index.passages[passage].text;
  auto notice = passage_notice(index, passage, today);
  return notice ? *notice + "\n\n" + text : text;
}

std::vector<RetrievedPassage> retrieve_passage_sources(const std::vector<std::string>& queries,
                                                       CalendarDate today) {
  const KnowledgeIndex& index = knowledge_index();
  ProcessEmbeddings embeddings(index);
  std::vector<RetrievedPassage> found;
  for (const ScoredPassage& best : rank_passages(index, embeddings, queries)) {
    found.push_back(
        {passage_text_for_model(index, best.index, today), passage_source(index, best.index)});
  }
  return found;
}

}  // namespace ardimon
