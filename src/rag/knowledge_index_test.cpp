#include "rag/knowledge_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "rag/builtin_texts.h"

namespace ardimon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(CutSections, Table) {
  const struct {
    const char* name;
    std::string document;
    std::vector<std::string> sections;
  } cases[] = {
      {"no heading", "  Первая строка\nвторая строка\n\n", {"Первая строка\nвторая строка"}},
      {"title, intro, two sections",
       "# Title\nIntro paragraph.\n\n## A\nText a.\n\n## B\nText b.\n",
       {"# Title\nIntro paragraph.", "## A\nText a.", "## B\nText b."}},
      {"### does not cut", "## A\none\n### Sub\ntwo\n", {"## A\none\n### Sub\ntwo"}},
      {"# and ##x do not cut", "## A\n# one\n##two\n", {"## A\n# one\n##two"}},
      {"CRLF", "## A\r\nline\r\n\r\n## B\r\nend\r\n", {"## A\nline", "## B\nend"}},
      {"blank buffer", " \n\t\n", {}},
      {"empty", "", {}},
      {"heading while buffer blank", "\n\n## A\ntext\n## B\n", {"## A\ntext", "## B"}},
      {"no final newline", "## A\nlast", {"## A\nlast"}},
      {"bare ## is not a heading", "## A\n##\nx", {"## A\n##\nx"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(cut_sections(c.document), ElementsAreArray(c.sections)) << c.name;
  }
}

TEST(BuildKnowledgeIndex, PassagesOfAllDocumentsInOrderWithCounts) {
  const KnowledgeIndex index =
      build_knowledge_index({"## Налог\nНалог, налог и НАЛОГ", "", "Без терминов: да, ой.\n"});
  ASSERT_EQ(index.passages.size(), 2u);
  EXPECT_EQ(index.passages[0].text, "## Налог\nНалог, налог и НАЛОГ");
  EXPECT_THAT(index.passages[0].term_counts, UnorderedElementsAre(Pair("налог", 4u)));
  EXPECT_EQ(index.passages[1].text, "Без терминов: да, ой.");
  EXPECT_THAT(index.passages[1].term_counts, UnorderedElementsAre(Pair("термин", 1u)));
}

TEST(BuildKnowledgeIndex, PassagesKnowTheirDocumentSectionAndHeading) {
  const KnowledgeIndex index = build_knowledge_index(
      {"# Возврат\nВступление.\n\n## Сроки\nДве недели.\n## Чек\nНе обязателен.",
       "Без заголовков вовсе.", "", "## Один\nтекст"});
  ASSERT_EQ(index.documents.size(), 4u);
  const struct {
    std::size_t document, section;
    const char* heading;
  } expected[] = {
      {0, 0, "Возврат"}, {0, 1, "Сроки"}, {0, 2, "Чек"}, {1, 0, "Документ 2"}, {3, 0, "Один"}};
  ASSERT_EQ(index.passages.size(), std::size(expected));
  for (std::size_t i = 0; i < index.passages.size(); ++i) {
    EXPECT_EQ(index.passages[i].document, expected[i].document) << i;
    EXPECT_EQ(index.passages[i].section, expected[i].section) << i;
    EXPECT_EQ(index.passages[i].heading, expected[i].heading) << i;
  }
  EXPECT_EQ(index.documents[0].title, "Возврат");
  EXPECT_EQ(index.documents[0].first_passage, 0u);
  EXPECT_EQ(index.documents[0].passage_count, 3u);
  EXPECT_EQ(index.documents[2].title, "Документ 3");
  EXPECT_EQ(index.documents[2].passage_count, 0u);
  EXPECT_EQ(index.documents[3].first_passage, 4u);
  EXPECT_EQ(index.documents[3].text, "## Один\nтекст");
}

TEST(SectionHeading, Table) {
  const struct {
    const char* section;
    const char* heading;
  } cases[] = {
      {"## Сроки возврата\nтекст", "Сроки возврата"},
      {"# Заголовок документа\nвступление", "Заголовок документа"},
      {"###  Подраздел\nтекст", "Заглавие"},
      {"##   \nпустой заголовок", "Заглавие"},
      {"Просто текст", "Заглавие"},
      {"## С пробелами в конце  ", "С пробелами в конце"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(section_heading(c.section, "Заглавие"), c.heading) << c.section;
}

TEST(BuildKnowledgeIndex, CountsTheTextWithoutItsHeadingSymbols) {
  const KnowledgeIndex index = build_knowledge_index({"Налог, налог и НАЛОГ"});
  ASSERT_EQ(index.passages.size(), 1u);
  EXPECT_THAT(index.passages[0].term_counts, UnorderedElementsAre(Pair("налог", 3u)));
}

TEST(BuildKnowledgeIndex, PassageWithoutTermsStaysWithEmptyCounts) {
  const KnowledgeIndex index = build_knowledge_index({"## A\nда\n## B\nслово"});
  ASSERT_EQ(index.passages.size(), 2u);
  EXPECT_TRUE(index.passages[0].term_counts.empty());
  EXPECT_THAT(index.term_weights, UnorderedElementsAre(Pair("слов", std::log(3.0f))));
}

TEST(BuildKnowledgeIndex, WeightIsLnOfPassagesOverDocumentFrequencyPlusOne) {
  // Ten passages: «общий» in all, «редкий» in three, «один» nowhere; terms
  // are stems.
  std::string document;
  for (int i = 0; i < 10; ++i) {
    document += "## раздел\nобщий общий";
    if (i < 3) document += " редкий";
    document += "\n";
  }
  const KnowledgeIndex index = build_knowledge_index({document});
  ASSERT_EQ(index.passages.size(), 10u);
  EXPECT_FLOAT_EQ(index.term_weights.at("общ"), 0.6931472f);
  EXPECT_EQ(index.term_weights.at("общ"), std::log(2.0f));
  EXPECT_FLOAT_EQ(index.term_weights.at("редк"), 1.466337f);
  EXPECT_EQ(index.term_weights.at("редк"), std::log(10.0f / 3.0f + 1.0f));
  EXPECT_FALSE(index.term_weights.contains("один"));
}

TEST(BuildKnowledgeIndex, NoPassagesMeansNoWeights) {
  const KnowledgeIndex index = build_knowledge_index({"", "  \n"});
  EXPECT_TRUE(index.passages.empty());
  EXPECT_TRUE(index.term_weights.empty());
}

TEST(BuildKnowledgeIndex, EveryCountedTermHasAWeight) {
  const KnowledgeIndex& index = knowledge_index();
  for (const Passage& passage : index.passages) {
    for (const auto& [term, count] : passage.term_counts) {
      EXPECT_TRUE(index.term_weights.contains(term)) << term;
      EXPECT_GT(count, 0u);
    }
    EXPECT_FALSE(passage.text.empty());
    EXPECT_EQ(passage.text.find('\r'), std::string::npos);
  }
}

TEST(KnowledgeIndexSingleton, IsBuiltOnceFromTheBuiltinDocuments) {
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  const KnowledgeIndex expected = build_knowledge_index(documents, builtin_synonyms());
  const KnowledgeIndex& index = knowledge_index();
  EXPECT_EQ(&index, &knowledge_index());
  ASSERT_EQ(index.passages.size(), expected.passages.size());
  for (std::size_t i = 0; i < index.passages.size(); ++i) {
    EXPECT_EQ(index.passages[i].text, expected.passages[i].text);
  }
}

TEST(KnowledgeIndexSingleton, ConcurrentFirstCallersShareOneIndex) {
  std::vector<const KnowledgeIndex*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &knowledge_index(); });
  for (auto& t : threads) t.join();
  for (const KnowledgeIndex* index : seen) EXPECT_EQ(index, seen.front());
  EXPECT_FALSE(seen.front()->passages.empty());
}

}  // namespace
}  // namespace ardimon
