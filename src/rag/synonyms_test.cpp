#include "rag/synonyms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "rag/builtin_texts.h"
#include "rag/knowledge_index.h"

namespace ardimon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseSynonyms, GroupsOfStemmedPhrases) {
  const SynonymTable table = parse_synonyms(
      "# a comment / not a group\n"
      "\n"
      "квартплата / коммуналка / ЖКУ / коммунальные услуги\r\n"
      "  загран / загранпаспорт  \n"
      "вклад / вклады\n"                // one stem: fewer than two phrases
      "одно слово\n"                    // one phrase
      "и / или / как / биржа труда\n",  // words of no topic drop out
      {"жку"});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_THAT(table[0].phrases,
              ElementsAre(SynonymPhrase{"квартплат"}, SynonymPhrase{"коммуналк"},
                          SynonymPhrase{"жку"}, SynonymPhrase{"коммунальн", "услуг"}));
  EXPECT_THAT(table[1].phrases,
              ElementsAre(SynonymPhrase{"загра"}, SynonymPhrase{"загранпаспорт"}));
  EXPECT_THAT(parse_synonyms("", {}), IsEmpty());
}

bool has_group_with(const SynonymTable& table, const SynonymPhrase& a, const SynonymPhrase& b) {
  return std::any_of(table.begin(), table.end(), [&](const SynonymGroup& group) {
    const auto& phrases = group.phrases;
    return std::find(phrases.begin(), phrases.end(), a) != phrases.end() &&
           std::find(phrases.begin(), phrases.end(), b) != phrases.end();
  });
}

TEST(BuiltinSynonyms, TheIndexReadsTheTableAndTheAbbreviationsFromTheBuiltInData) {
  EXPECT_FALSE(builtin_synonyms().empty());
  const KnowledgeIndex& index = knowledge_index();
  const WordIndex& words = index.words;
  EXPECT_GT(words.synonyms.size(), 50u);
  EXPECT_TRUE(has_group_with(words.synonyms, {"квартплат"}, {"жку"}));
  EXPECT_TRUE(has_group_with(words.synonyms, {"загра"}, {"загранпаспорт"}));
  for (const char* abbreviation :
       {"жку", "ндс", "енс", "иис", "мфц", "мфо", "омс", "ип", "псн", "усн", "инн"}) {
    EXPECT_TRUE(words.abbreviations.contains(abbreviation)) << abbreviation;
  }
  // The stemmer: every word form of a heading meets its passage's terms.
  EXPECT_TRUE(index.term_weights.contains("квартплат"));
}

}  // namespace
}  // namespace ardimon
