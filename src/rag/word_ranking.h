// Word ranking: BM25 over the knowledge passages. A term in a section's
// heading or in its line of other phrasings («Как ещё спрашивают: …») counts
// more than one in its body. A question word reaches the passages through
// its own stem, through the stems that begin with it or that it begins with,
// and through the other terms of its synonym groups, each counted below the
// word itself; per passage a word earns its best match once. A question whose
// best passage matches too little of its words' weight finds nothing, and
// passages far below the best one are left out.
//
// Thread contract: build_word_index and rank_words are pure functions; a
// WordIndex is read-only once built and shared without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rag/synonyms.h"
#include "rag/terms.h"

namespace ardimon {

struct Passage;
struct KnowledgeIndex;

// The line with which a section lists other ways people ask for it.
inline constexpr std::string_view kAskedLinePrefix = "Как ещё спрашивают:";

// Tuned on the evaluation questions in data/eval (ardimon-knowledge tune).
struct RankingConstants {
  float k1 = 2.0f;               // how fast repeats of a term stop adding
  float b = 0.6f;                // how much a long section is discounted
  float heading_weight = 3.0f;   // one occurrence in the heading counts as this many
  float asked_weight = 4.0f;     // ... and one in the line of other phrasings
  float synonym_weight = 0.6f;   // a synonym's match against the word's own
  float prefix_weight = 0.2f;    // a longer or shorter stem's match against the word's own
  float unknown_share = 0.75f;   // a word no passage holds weighs this share of the rarest term
  float min_coverage = 0.6f;     // share of the words' weight the best passage must match,
  std::size_t enough_words = 2;  // ... unless it matches this many of the words

  float near_best = 0.2f;  // passages below this share of the best score are left out
};

// One passage holding a term, with the term's BM25 score there.
struct Posting {
  std::uint32_t passage;
  float score;
};

struct WordIndex {
  RankingConstants constants;
  Abbreviations abbreviations;  // of the documents and of the synonym table
  SynonymTable synonyms;
  std::unordered_map<std::string, std::vector<Posting>> postings;
  std::vector<std::string> vocabulary;  // every term, sorted
  float unknown_weight = 0.0f;          // the weight of a word no passage holds
  std::size_t passage_count = 0;
};

struct RankedPassage {
  std::size_t index;  // position among the passages
  float score;
  float coverage;             // share of the question words' weight it matches
  std::size_t words_matched;  // question words (or synonym groups) matched at least half
};

// The heading line of a section («## …»), else empty.
std::string_view heading_line(std::string_view section);

// The section's line of other phrasings (its last line), else empty.
std::string_view asked_line(std::string_view section);

// The postings of `passages`, whose term_counts came from extract_terms with
// `abbreviations`; `weights` are their term weights.
WordIndex build_word_index(const std::vector<Passage>& passages,
                           const std::unordered_map<std::string, float>& weights,
                           Abbreviations abbreviations, SynonymTable synonyms,
                           const RankingConstants& constants);

// Every passage that matches any of the question words (terms, each once),
// best first, nothing cut.
std::vector<RankedPassage> score_words(const KnowledgeIndex& index,
                                       const std::vector<std::string>& words);

// score_words at most `limit`, without the passages far below the best
// one; none when the best one matches too little.
std::vector<RankedPassage> rank_words(const KnowledgeIndex& index,
                                      const std::vector<std::string>& words, std::size_t limit);

}  // namespace ardimon
