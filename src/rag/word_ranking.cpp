#include "rag/word_ranking.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "inference/unicode_text.h"
#include "rag/knowledge_index.h"

namespace ardimon {
namespace {

std::unordered_map<std::string, std::uint32_t> count_terms(std::string_view text,
                                                           const Abbreviations& abbreviations) {
  std::unordered_map<std::string, std::uint32_t> counts;
  if (text.empty()) return counts;
  for (std::string& term : extract_terms(text, abbreviations)) ++counts[std::move(term)];
  return counts;
}

std::uint32_t count_of(const std::unordered_map<std::string, std::uint32_t>& counts,
                       const std::string& term) {
  const auto found = counts.find(term);
  return found == counts.end() ? 0 : found->second;
}

// One way a meaning can appear in a passage: a phrase of terms (one term for
// most), earning the mean of its terms' scores times `factor`, counted as
// many times as the meaning has question words.
struct Alternative {
  SynonymPhrase phrase;
  float factor;
  // How much of the meaning it holds: all of it for the word and its
  // reviewed synonyms, `factor` for a stem that merely begins alike.
  float presence;
};

// What one question word, or the words of one synonym group, stand for.
struct Meaning {
  std::vector<Alternative> alternatives;
  float weight = 0.0f;    // the weights of its question words, for the coverage
  std::size_t words = 1;  // how many question words it stands for
};

float word_weight(const KnowledgeIndex& index, const std::string& word) {
  const auto found = index.term_weights.find(word);
  return found == index.term_weights.end() ? index.words.unknown_weight : found->second;
}

// Stems this short begin too many unrelated words («плат»: «платье»).
constexpr std::size_t kMinRelatedStemLength = kMinTermLength + 1;
// No word of the documents is longer; a longer one is not looked up by its
// beginnings (each would cost a copy of it).
constexpr std::size_t kMaxRelatedStemLength = 40;

// The terms of the vocabulary that begin with `word` or with which `word`
// begins, other than `word` itself; both at least kMinRelatedStemLength long.
std::vector<std::string> related_stems(const WordIndex& index, const std::string& word) {
  std::vector<std::string> related;
  const std::size_t length = count_code_points(word);
  if (length < kMinRelatedStemLength || length > kMaxRelatedStemLength) return related;
  const auto& vocabulary = index.vocabulary;
  for (auto it = std::lower_bound(vocabulary.begin(), vocabulary.end(), word);
       it != vocabulary.end() && it->starts_with(word); ++it) {
    if (*it != word) related.push_back(*it);
  }
  for (std::size_t points = kMinRelatedStemLength; points < length; ++points) {
    const std::string prefix(first_code_points(word, points));
    if (index.postings.contains(prefix)) related.push_back(prefix);
  }
  return related;
}

bool contains_all(const std::unordered_set<std::string>& words, const SynonymPhrase& phrase) {
  return std::all_of(phrase.begin(), phrase.end(),
                     [&](const std::string& term) { return words.contains(term); });
}

std::vector<Meaning> question_meanings(const KnowledgeIndex& index,
                                       const std::vector<std::string>& words) {
  const WordIndex& word_index = index.words;
  const RankingConstants& constants = word_index.constants;
  const std::unordered_set<std::string> present(words.begin(), words.end());
  std::unordered_set<std::string> covered;
  std::vector<Meaning> meanings;
  for (const SynonymGroup& group : word_index.synonyms) {
    // The question's own words of the group are one alternative, their
    // scores summed; each other phrase of the group stands in for them all.
    // A word in several groups («ндфл») meets each of them but weighs in
    // the coverage once.
    SynonymPhrase own;
    float weight = 0.0f;
    for (const SynonymPhrase& phrase : group.phrases) {
      if (!contains_all(present, phrase)) continue;
      for (const std::string& term : phrase) {
        if (std::find(own.begin(), own.end(), term) != own.end()) continue;
        own.push_back(term);
        if (covered.insert(term).second) weight += word_weight(index, term);
      }
    }
    if (own.empty()) continue;
    Meaning meaning;
    meaning.weight = weight;
    meaning.words = own.size();
    meaning.alternatives.push_back({std::move(own), 1.0f, 1.0f});
    for (const SynonymPhrase& phrase : group.phrases) {
      if (contains_all(present, phrase)) continue;
      meaning.alternatives.push_back({phrase, constants.synonym_weight, 1.0f});
    }
    meanings.push_back(std::move(meaning));
  }
  for (const std::string& word : words) {
    if (covered.contains(word)) continue;
    Meaning meaning;
    meaning.weight = word_weight(index, word);
    meaning.alternatives.push_back({{word}, 1.0f, 1.0f});
    for (std::string& related : related_stems(word_index, word)) {
      meaning.alternatives.push_back(
          {{std::move(related)}, constants.prefix_weight, constants.prefix_weight});
    }
    meanings.push_back(std::move(meaning));
  }
  return meanings;
}

// Per passage, the score of the best alternative of `meaning` and how much
// of the meaning it holds: the largest share of one alternative's terms,
// times that alternative's presence.
struct MeaningScores {
  std::vector<float> best;
  std::vector<float> held;
  std::vector<float> phrase_sum;   // scratch
  std::vector<float> phrase_held;  // scratch
};

void score_meaning(const WordIndex& index, const Meaning& meaning, MeaningScores& scores) {
  std::fill(scores.best.begin(), scores.best.end(), 0.0f);
  std::fill(scores.held.begin(), scores.held.end(), 0.0f);
  for (const Alternative& alternative : meaning.alternatives) {
    std::fill(scores.phrase_sum.begin(), scores.phrase_sum.end(), 0.0f);
    std::fill(scores.phrase_held.begin(), scores.phrase_held.end(), 0.0f);
    const float share = 1.0f / static_cast<float>(alternative.phrase.size());
    // A phrase scores as many words as the question words it stands for.
    const float scale = share * alternative.factor * static_cast<float>(meaning.words);
    for (const std::string& term : alternative.phrase) {
      const auto found = index.postings.find(term);
      if (found == index.postings.end()) continue;
      for (const Posting& posting : found->second) {
        scores.phrase_sum[posting.passage] += posting.score;
        scores.phrase_held[posting.passage] += share;
      }
    }
    for (std::size_t p = 0; p < scores.best.size(); ++p) {
      const float score = scores.phrase_sum[p] * scale;
      scores.held[p] = std::max(scores.held[p], scores.phrase_held[p] * alternative.presence);
      scores.best[p] = std::max(scores.best[p], score);
    }
  }
}

}  // namespace

std::string_view heading_line(std::string_view section) {
  const std::string_view line = section.substr(0, std::min(section.find('\n'), section.size()));
  return line.starts_with('#') ? line : std::string_view();
}

std::string_view asked_line(std::string_view section) {
  const std::size_t newline = section.rfind('\n');
  const std::string_view line =
      newline == std::string_view::npos ? section : section.substr(newline + 1);
  return line.starts_with(kAskedLinePrefix) ? line : std::string_view();
}

WordIndex build_word_index(const std::vector<Passage>& passages,
                           const std::unordered_map<std::string, float>& weights,
                           Abbreviations abbreviations, SynonymTable synonyms,
                           const RankingConstants& constants) {
  WordIndex index{constants, std::move(abbreviations), std::move(synonyms), {}, {},
                  0.0f,      passages.size()};
  std::vector<float> lengths;
  float total_length = 0.0f;
  std::vector<std::unordered_map<std::string, float>> frequencies;
  for (const Passage& passage : passages) {
    const auto heading = count_terms(heading_line(passage.text), index.abbreviations);
    const auto asked = count_terms(asked_line(passage.text), index.abbreviations);
    std::unordered_map<std::string, float> weighted;
    float length = 0.0f;
    for (const auto& [term, count] : passage.term_counts) {
      const std::uint32_t in_heading = std::min(count_of(heading, term), count);
      const std::uint32_t in_asked = std::min(count_of(asked, term), count - in_heading);
      const float frequency = static_cast<float>(count - in_heading - in_asked) +
                              constants.heading_weight * static_cast<float>(in_heading) +
                              constants.asked_weight * static_cast<float>(in_asked);
      weighted.emplace(term, frequency);
      length += frequency;
    }
    frequencies.push_back(std::move(weighted));
    lengths.push_back(length);
    total_length += length;
  }
  const float average =
      passages.empty() ? 1.0f : total_length / static_cast<float>(passages.size());
  for (std::size_t p = 0; p < passages.size(); ++p) {
    const float norm =
        constants.k1 * (1.0f - constants.b + constants.b * lengths[p] / std::max(average, 1.0f));
    for (const auto& [term, frequency] : frequencies[p]) {
      const float saturated = frequency * (constants.k1 + 1.0f) / (frequency + norm);
      index.postings[term].push_back({static_cast<std::uint32_t>(p), weights.at(term) * saturated});
    }
  }
  for (const auto& [term, postings] : index.postings) index.vocabulary.push_back(term);
  std::sort(index.vocabulary.begin(), index.vocabulary.end());
  const auto n = static_cast<float>(std::max<std::size_t>(passages.size(), 1));
  // A share of the rarest term's weight (df = 1): such a word may be a
  // typo or a word of the question's own situation, or off the topic.
  index.unknown_weight = constants.unknown_share * std::log(n + 1.0f);
  return index;
}

std::vector<RankedPassage> score_words(const KnowledgeIndex& index,
                                       const std::vector<std::string>& words) {
  const WordIndex& word_index = index.words;
  const std::size_t n = word_index.passage_count;
  const std::vector<Meaning> meanings = question_meanings(index, words);
  std::vector<float> scores(n, 0.0f);
  std::vector<float> matched(n, 0.0f);  // weight of the meanings each passage matches
  std::vector<std::size_t> words_matched(n, 0);
  MeaningScores meaning_scores{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n),
                               std::vector<float>(n)};
  float total_weight = 0.0f;
  for (const Meaning& meaning : meanings) {
    total_weight += meaning.weight;
    score_meaning(word_index, meaning, meaning_scores);
    for (std::size_t p = 0; p < n; ++p) {
      scores[p] += meaning_scores.best[p];
      matched[p] += meaning.weight * meaning_scores.held[p];
      if (meaning.weight > 0.0f && meaning_scores.held[p] >= 0.5f) ++words_matched[p];
    }
  }
  std::vector<RankedPassage> ranked;
  for (std::size_t p = 0; p < n; ++p) {
    if (scores[p] > 0.0f)
      ranked.push_back({p, scores[p], matched[p] / total_weight, words_matched[p]});
  }
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const RankedPassage& a, const RankedPassage& b) { return a.score > b.score; });
  return ranked;
}

std::vector<RankedPassage> rank_words(const KnowledgeIndex& index,
                                      const std::vector<std::string>& words, std::size_t limit) {
  std::vector<RankedPassage> ranked = score_words(index, words);
  if (ranked.empty()) return ranked;
  const RankingConstants& constants = index.words.constants;
  if (ranked[0].coverage < constants.min_coverage &&
      ranked[0].words_matched < constants.enough_words)
    return {};
  const float floor = constants.near_best * ranked[0].score;
  std::size_t kept = 0;
  while (kept < ranked.size() && kept < limit && ranked[kept].score >= floor) ++kept;
  ranked.resize(kept);
  return ranked;
}

}  // namespace ardimon
