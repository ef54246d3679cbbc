#include "rag/word_ranking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rag/knowledge_index.h"
#include "rag/retrieval.h"

namespace ardimon {
namespace {

using ::testing::IsEmpty;

std::vector<RankedPassage> rank_builtin_words(const std::string& question) {
  const KnowledgeIndex& index = knowledge_index();
  return rank_words(index, query_words(index, question), kCandidateListLength);
}

// How people ask, over the built-in documents: the section that must come
// first, by a part of its heading; none for questions the reference does not
// answer.
TEST(RankWords, BuiltInQuestionsFindTheirSection) {
  const struct {
    const char* question;
    const char* heading;  // nullptr: nothing fits
  } cases[] = {
      // Word forms
      {"квартплата", "Пени за долги по квартплате"},
      {"срок оплаты квартплаты", "Срок оплаты ЖКУ"},
      {"вычеты на детей", "Стандартные налоговые вычеты на детей"},
      {"загранпаспорта сроки", "Загранпаспорт"},
      // Abbreviations of two and three letters
      {"НДС", "НДС на упрощёнке"},
      {"что такое ЕНС", "Единый налоговый счёт (ЕНС)"},
      {"иис", "ИИС"},
      {"МФЦ запись", "МФЦ: какие документы оформить"},
      {"патент псн стоимость", "Патент (ПСН)"},
      // Everyday words through the synonym table
      {"коммуналка до какого числа", "Срок оплаты ЖКУ"},
      {"как сделать загран", "Загранпаспорт"},
      {"декретные", "Пособие по беременности и родам (декретные)"},
      {"центр занятости пособие", "Пособие по безработице"},
      {"прописка регистрация по месту жительства", "Регистрация по месту жительства"},
      {"управляйка не отвечает", "Управляющая компания"},
      // Off the topic of the reference
      {"какая погода будет завтра в казани", nullptr},
      {"посоветуй хороший фильм", nullptr},
      {"сколько калорий в банане", nullptr},
      {"как выучить английский язык быстро", nullptr},
      {"напиши стихотворение про осень", nullptr},
  };
  const KnowledgeIndex& index = knowledge_index();
  for (const auto& c : cases) {
    const auto ranked = rank_builtin_words(c.question);
    if (c.heading == nullptr) {
      EXPECT_THAT(ranked, IsEmpty())
          << c.question << " found " << index.passages[ranked[0].index].heading;
      continue;
    }
    ASSERT_FALSE(ranked.empty()) << c.question;
    EXPECT_THAT(index.passages[ranked[0].index].heading, ::testing::HasSubstr(c.heading))
        << c.question;
  }
}

TEST(RankWords, AtMostTheLimitBestFirstAndNoneWithoutWords) {
  const auto ranked = rank_builtin_words("налоговый вычет за лечение зубов");
  ASSERT_FALSE(ranked.empty());
  EXPECT_LE(ranked.size(), kCandidateListLength);
  for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].score, ranked[i].score);
  EXPECT_THAT(rank_builtin_words("как и что"), IsEmpty());
}

TEST(SectionLines, HeadingAndOtherPhrasings) {
  const struct {
    const char* section;
    const char* heading;
    const char* asked;
  } cases[] = {
      {"## Заголовок\nтекст\n\nКак ещё спрашивают: а; б.", "## Заголовок",
       "Как ещё спрашивают: а; б."},
      {"## Заголовок\nтекст", "## Заголовок", ""},
      {"текст без заголовка", "", ""},
      {"Как ещё спрашивают: только строка", "", "Как ещё спрашивают: только строка"},
      {"## Заголовок\nКак ещё спрашивают: а\nи ещё текст", "## Заголовок", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heading_line(c.section), c.heading) << c.section;
    EXPECT_EQ(asked_line(c.section), c.asked) << c.section;
  }
}

}  // namespace
}  // namespace ardimon
