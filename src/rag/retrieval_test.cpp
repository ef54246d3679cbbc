#include "rag/retrieval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace ardimon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A meaning side with vectors chosen by the test. One-component vectors make
// the similarity of query {1} with passage {s} exactly s.
struct KnownVectors final : EmbeddingSide {
  bool loaded = true;
  std::map<std::string, std::vector<float>> query_vectors;  // a query not listed fails to embed
  std::optional<std::vector<std::vector<float>>> passage_vectors;
  std::vector<std::string> embedded;

  bool is_loaded() override { return loaded; }
  std::optional<std::vector<float>> embed_query(std::string_view query) override {
    embedded.emplace_back(query);
    auto found = query_vectors.find(std::string(query));
    if (found == query_vectors.end()) return std::nullopt;
    return found->second;
  }
  bool has_passage_vectors() override { return passage_vectors.has_value(); }
  std::optional<std::vector<float>> similarities(const std::vector<float>& query) override {
    if (!passage_vectors) return std::nullopt;
    std::vector<float> table;
    for (const auto& p : *passage_vectors) table.push_back(similarity(query, p));
    return table;
  }
  void set_similarities(const std::vector<float>& table) {
    passage_vectors.emplace();
    for (float s : table) passage_vectors->push_back({s});
  }
};

float rank_score(std::size_t r, float weight = 1.0f) {
  return weight / (static_cast<float>(r) + kFusionConstant + 1.0f);
}

// Ranking constants that keep every passage that matches at all, for tests
// of the ranking itself.
RankingConstants keep_all() {
  RankingConstants constants;
  constants.min_coverage = 0.0f;
  constants.near_best = 0.0f;
  return constants;
}

KnowledgeIndex index_of(const std::vector<std::string>& passages,
                        const RankingConstants& constants = keep_all()) {
  std::string document;
  for (const std::string& p : passages) document += "## \n" + p + "\n";
  KnowledgeIndex index = build_knowledge_index({document}, {}, constants);
  return index;
}

std::vector<std::size_t> indices(const std::vector<ScoredPassage>& ranked) {
  std::vector<std::size_t> out;
  for (const auto& r : ranked) out.push_back(r.index);
  return out;
}

TEST(QueryWords, RepeatsAreRemovedAtTheirFirstPosition) {
  const KnowledgeIndex index = index_of({"налог"});
  EXPECT_THAT(query_words(index, "Налог, вычет и снова НАЛОГИ вычеты"),
              ElementsAre("налог", "вычет", "снов"));
  EXPECT_THAT(query_words(index, "и на до"), IsEmpty());
}

TEST(KeywordCandidates, WordFormsMeetThroughStemsAndLongerOrShorterStems) {
  const KnowledgeIndex index = index_of({"налоговый кодекс", "налог", "пенсия"});
  // «налоги» and «налогу» share the stem «налог»; «налогов» (from «налоговый»)
  // begins with it and counts for less.
  for (const char* query : {"налоги", "налогу", "налог"})
    EXPECT_THAT(keyword_candidates(index, query_words(index, query)), ElementsAre(1, 0)) << query;
  EXPECT_THAT(keyword_candidates(index, query_words(index, "налоговый")), ElementsAre(0, 1));
  EXPECT_THAT(keyword_candidates(index, query_words(index, "кредит")), IsEmpty());
}

TEST(KeywordCandidates, RepeatedQueryWordCountsOnce) {
  // Passage 0 has «налог» once, passage 1 «вычет» twice; equal weights.
  const KnowledgeIndex index = index_of({"налог", "вычет вычет", "прочее"});
  const auto words = query_words(index, "налог налог налог вычет");
  EXPECT_THAT(keyword_candidates(index, words), ElementsAre(1, 0));
}

TEST(KeywordCandidates, OneContributionPerQueryWord) {
  // «налог» matches «налог» twice and «налогов» in passage 0, and «налог»
  // twice in the shorter passage 1: the word earns its best match once, so
  // the shorter passage wins.
  const KnowledgeIndex index = index_of({"налог налога налоговый", "налогами налогами", "прочее"});
  EXPECT_EQ(index.passages[0].term_counts.at("налог"), 2u);
  EXPECT_THAT(keyword_candidates(index, {"налог"}), ElementsAre(1, 0));
}

TEST(KeywordCandidates, MoreOccurrencesScoreHigherAndEqualScoresKeepIndexOrder) {
  const KnowledgeIndex index = index_of({"вклад", "кредит кредит кредит", "вклад", "кредит"});
  EXPECT_THAT(keyword_candidates(index, query_words(index, "вклад кредит")),
              ElementsAre(1, 0, 2, 3));
}

TEST(KeywordCandidates, HeadingCountsAboveTheBody) {
  const KnowledgeIndex index = build_knowledge_index(
      {"## Прочее\nвклад вклад\n## Вклад\nпрочее\n## Иное\nиное"}, {}, keep_all());
  EXPECT_THAT(keyword_candidates(index, {"вклад"}), ElementsAre(1, 0));
}

TEST(KeywordCandidates, NothingWhenTheBestPassageMatchesTooLittle) {
  const KnowledgeIndex index = index_of({"вклад страховка", "кредит", "пенсия"}, {});
  // One of three rare words matched: the question is about something else.
  EXPECT_THAT(keyword_candidates(index, query_words(index, "вклад погода фильм")), IsEmpty());
  EXPECT_THAT(keyword_candidates(index, query_words(index, "вклад страховка фильм")),
              ElementsAre(0));
}

TEST(KeywordCandidates, PassagesFarBelowTheBestAreLeftOut) {
  // Passage 0 matches five rare words and a common one, the others only the
  // common one: kept when nothing is cut, left out by the ranking's rule.
  const std::vector<std::string> passages = {"вклад страховка банкротство пенсия ипотека общее",
                                             "общее", "общее", "общее", "иное"};
  const std::string question = "вклад страховка банкротство пенсия ипотека общее";
  const KnowledgeIndex all = index_of(passages);
  EXPECT_THAT(keyword_candidates(all, query_words(all, question)), ElementsAre(0, 1, 2, 3));
  const KnowledgeIndex cut = index_of(passages, {});
  EXPECT_THAT(keyword_candidates(cut, query_words(cut, question)), ElementsAre(0));
}

TEST(KeywordCandidates, AtMostTenAndNoneWithoutWords) {
  std::vector<std::string> passages(15, "страховка");
  const KnowledgeIndex index = index_of(passages);
  EXPECT_EQ(keyword_candidates(index, {"страховка"}).size(), 10u);
  EXPECT_THAT(keyword_candidates(index, {}), IsEmpty());
}

TEST(SemanticCandidates, FloorIsInclusiveAndNanNeverQualifies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THAT(semantic_candidates({0.3f, 0.2999f, nan, 0.5f, 0.3f, -1.0f}, 0.3f),
              ElementsAre(3, 0, 4));
  EXPECT_THAT(semantic_candidates({}, 0.0f), IsEmpty());
}

TEST(SemanticCandidates, AtMostTenBestFirst) {
  std::vector<float> table;
  for (int i = 0; i < 20; ++i) table.push_back(0.84f + 0.001f * static_cast<float>(i));
  const auto best = semantic_candidates(table, 0.0f);
  ASSERT_EQ(best.size(), 10u);
  EXPECT_EQ(best.front(), 19u);
  EXPECT_EQ(best.back(), 10u);
}

TEST(FuseRankings, ScoresAddUpAcrossListsAndTheResultIsCut) {
  const auto fused = fuse_rankings({{{1, 2}}, {{2, 3}}, {{2}}, {{4, 5, 6, 1}}}, 3);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0], (ScoredPassage{2, rank_score(1) + rank_score(0) + rank_score(0)}));
  EXPECT_EQ(fused[1], (ScoredPassage{1, rank_score(0) + rank_score(3)}));
  EXPECT_EQ(fused[2].score, rank_score(0));  // 4, first of its list
  EXPECT_EQ(fused[2].index, 4u);
}

TEST(FuseRankings, AListsPlacesEarnItsWeight) {
  const auto fused = fuse_rankings({{{1, 2}, 1.0f}, {{2, 1}, 0.5f}}, 3);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0], (ScoredPassage{1, rank_score(0) + rank_score(1, 0.5f)}));
  EXPECT_EQ(fused[1], (ScoredPassage{2, rank_score(1) + rank_score(0, 0.5f)}));
}

TEST(RankPassages, EmptyOrBlankQueriesGiveNothing) {
  const KnowledgeIndex index = index_of({"налог"});
  KnownVectors vectors;
  EXPECT_THAT(rank_passages(index, vectors, {}), IsEmpty());
  EXPECT_THAT(rank_passages(index, vectors, {"", "  \n\t"}), IsEmpty());
  EXPECT_THAT(vectors.embedded, IsEmpty());
}

TEST(RankPassages, WithoutEmbeddingModelTheFirstThreeKeywordCandidates) {
  const KnowledgeIndex index =
      index_of({"вклад", "вклад вклад", "вклад вклад вклад", "вклад вклад вклад вклад", "иное"});
  KnownVectors vectors;
  vectors.loaded = false;
  EXPECT_THAT(indices(rank_passages(index, vectors, {"вклад"})), ElementsAre(3, 2, 1));
  EXPECT_THAT(vectors.embedded, IsEmpty());
  EXPECT_THAT(
      retrieve_passages_with(index, vectors, {"вклад"}),
      ElementsAre("## \nвклад вклад вклад вклад", "## \nвклад вклад вклад", "## \nвклад вклад"));
}

TEST(RankPassages, QueryIsEmbeddedExactlyAsGiven) {
  const KnowledgeIndex index = index_of({"налог"});
  KnownVectors vectors;
  vectors.set_similarities({0.5f});
  rank_passages(index, vectors, {"  налог \n"});
  EXPECT_THAT(vectors.embedded, ElementsAre("  налог \n"));
}

TEST(RankPassages, MeaningListHoldsThePassagesNearTheClosest) {
  const KnowledgeIndex index = index_of({"вклад вклад вклад", "вклад вклад", "вклад", "иное"});
  KnownVectors vectors;
  vectors.query_vectors["вклад"] = {1.0f};
  vectors.set_similarities({0.5f, 0.2f, 0.45f, 0.1f});
  const auto ranked = rank_passages(index, vectors, {"вклад"});
  // Words: [0, 1, 2]; meaning: [0, 2], the passages within 0.15 of 0.5.
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], (ScoredPassage{0, rank_score(0) + rank_score(0, kMeaningListWeight)}));
  EXPECT_EQ(ranked[1], (ScoredPassage{2, rank_score(2) + rank_score(1, kMeaningListWeight)}));
  EXPECT_EQ(ranked[2], (ScoredPassage{1, rank_score(1)}));
  EXPECT_THAT(vectors.embedded, ElementsAre("вклад"));
}

// Where the words fit, a passage as close in meaning as kSimilarityWithWords
// is enough; where they do not, one must come as close as kSimilarityAlone.
TEST(RankPassages, AQuestionIsDeclinedOnlyWhenNoPassageComesNearInMeaning) {
  const KnowledgeIndex words_fit = index_of({"вклад", "иное"});
  const KnowledgeIndex words_fit_nothing = index_of({"вклад", "иное"}, {});
  const float below_with_words = std::nextafter(kSimilarityWithWords, 0.0f);
  const float below_alone = std::nextafter(kSimilarityAlone, 0.0f);
  const struct {
    const KnowledgeIndex& index;
    const char* query;
    float closest;
    bool found;
  } cases[] = {
      {words_fit, "вклад", kSimilarityWithWords, true},
      {words_fit, "вклад", below_with_words, false},
      {words_fit_nothing, "погода фильм", kSimilarityAlone, true},
      {words_fit_nothing, "погода фильм", below_alone, false},
      {words_fit_nothing, "да и нет", kSimilarityAlone, true},
      {words_fit_nothing, "да и нет", below_alone, false},
  };
  for (const auto& c : cases) {
    KnownVectors vectors;
    vectors.query_vectors[c.query] = {1.0f};
    vectors.set_similarities({c.closest, -0.5f});
    EXPECT_EQ(rank_passages(c.index, vectors, {c.query}).empty(), !c.found)
        << c.query << " at " << c.closest;
  }
}

TEST(RankPassages, MeaningBringsInWhatTheWordsMiss) {
  const KnowledgeIndex index = index_of({"вклад вклад вклад", "иное"});
  KnownVectors vectors;
  vectors.query_vectors["вклад"] = {1.0f};
  vectors.set_similarities({0.2f, 0.9f});
  EXPECT_THAT(indices(rank_passages(index, vectors, {"вклад"})), ElementsAre(0, 1));
}

TEST(RankPassages, ShortWordsOnlyCanStillFindByMeaning) {
  const KnowledgeIndex index = index_of({"вклад", "иное"});
  KnownVectors vectors;
  vectors.query_vectors["да и нет"] = {1.0f};
  vectors.set_similarities({0.5f, 0.9f});
  EXPECT_THAT(indices(rank_passages(index, vectors, {"да и нет"})), ElementsAre(1));
}

// The vectors are built in the background after the model loads: a question
// asked meanwhile is answered by words, without embedding its queries; once
// they are ready, meaning counts.
TEST(RankPassages, AQuestionAskedWhileTheVectorsBuildIsAnsweredByWords) {
  const KnowledgeIndex index = index_of({"вклад", "кредит кредит", "иное"});
  KnownVectors vectors;
  vectors.query_vectors["вклад"] = {1.0f};
  vectors.query_vectors["кредит"] = {1.0f};
  const auto ranked = rank_passages(index, vectors, {"вклад", "кредит"});
  EXPECT_THAT(indices(ranked), ElementsAre(0, 1));
  EXPECT_THAT(vectors.embedded, IsEmpty());

  vectors.set_similarities({0.1f, 0.95f, 0.5f});
  EXPECT_THAT(indices(rank_passages(index, vectors, {"вклад", "кредит"})), ElementsAre(1, 0));
  EXPECT_THAT(vectors.embedded, ElementsAre("вклад", "кредит"));
}

TEST(RankPassages, QueryThatFailsToEmbedUsesItsKeywordList) {
  const KnowledgeIndex index = index_of({"вклад", "кредит"});
  KnownVectors vectors;
  vectors.set_similarities({0.1f, 0.1f});
  EXPECT_THAT(indices(rank_passages(index, vectors, {"кредит"})), ElementsAre(1));
  EXPECT_THAT(vectors.embedded, ElementsAre("кредит"));
}

TEST(RankPassages, PassageInSeveralQueriesListsGathersScores) {
  const KnowledgeIndex index = index_of({"вклад кредит", "вклад вклад", "кредит кредит"});
  KnownVectors vectors;
  vectors.loaded = false;
  // «вклад» ranks 1 then 0; «кредит» ranks 2 then 0: passage 0 is second twice.
  const auto ranked = rank_passages(index, vectors, {"вклад", "кредит"});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], (ScoredPassage{0, rank_score(1) + rank_score(1)}));
}

TEST(RankPassages, AtMostThreeHoweverManyMatch) {
  const KnowledgeIndex index = index_of(std::vector<std::string>(30, "пособие"));
  KnownVectors vectors;
  vectors.query_vectors["пособие"] = {1.0f};
  vectors.set_similarities(std::vector<float>(30, 0.9f));
  EXPECT_EQ(rank_passages(index, vectors, {"пособие", "пособие на ребенка"}).size(), 3u);
  EXPECT_EQ(rank_passages(index, vectors, {"пособие"}, 7).size(), 7u);
}

// The first example question the window offers must find its section by
// words alone (the meaning side may still be loading when it is clicked).
TEST(RankPassages, TheFirstExampleQuestionFindsTheBuyersRightsOnADefectByWords) {
  const KnowledgeIndex& index = knowledge_index();
  KnownVectors vectors;
  vectors.loaded = false;
  const auto ranked = rank_passages(index, vectors, {"Как вернуть товар ненадлежащего качества?"});
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(index.passages[ranked[0].index].heading.rfind(
                "Права покупателя при обнаружении недостатков товара", 0),
            0u)
      << index.passages[ranked[0].index].heading;
}

}  // namespace
}  // namespace ardimon
