#include "rag/section_dates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rag/builtin_texts.h"
#include "rag/knowledge_index.h"
#include "rag/knowledge_reader.h"
#include "rag/retrieval.h"

namespace ardimon {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

CalendarDate date(int y, unsigned m, unsigned d) { return CalendarDate{year(y), month(m), day(d)}; }

const CalendarDate kToday = date(2026, 12, 21);

TEST(ParseDateLine, TheTwoFormsAndWhatIsNotOne) {
  const struct {
    const char* line;
    std::optional<SectionDates> dates;
    const char* failure;  // the start of the failure text
  } cases[] = {
      {"<!-- сведения: 2026-12-21 -->", SectionDates{date(2026, 12, 21), std::nullopt}, ""},
      {"<!-- сведения: -->", std::nullopt, "malformed date line"},
      {"<!-- сведения:  -->", std::nullopt, "malformed check date"},
      {"<!-- сведения: 2026-12-21; действует до: 2027-01-01 -->",
       SectionDates{date(2026, 12, 21), date(2027, 1, 1)}, ""},
      {"", std::nullopt, "no date line"},
      {"Срок — 14 дней.", std::nullopt, "no date line"},
      {"<!-- сведения: 2026-12-21", std::nullopt, "malformed date line"},
      {"<!-- сведения:2026-12-21 -->", std::nullopt, "malformed date line"},
      {"<!-- сведения: 21.12.2026 -->", std::nullopt, "malformed check date"},
      {"<!-- сведения: 2026-02-30 -->", std::nullopt, "malformed check date"},
      {"<!-- сведения: 2026-12-21  -->", std::nullopt, "malformed check date"},
      {"<!-- сведения: 2026-12-21; действует до: 2027 -->", std::nullopt, "malformed end date"},
      {"<!-- сведения: 2026-12-21; до: 2027-01-01 -->", std::nullopt, "malformed check date"},
      {"<!-- сведения: 2026-12-21; действует до: 2026-12-21 -->", std::nullopt,
       "end date not after the check date"},
      {"<!-- сведения: 2026-12-21; действует до: 2026-01-01 -->", std::nullopt,
       "end date not after the check date"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_date_line(c.line);
    if (c.dates) {
      ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.dates) << c.line;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.line;
      EXPECT_TRUE(parsed.error().starts_with(c.failure)) << c.line << ": " << parsed.error();
    }
  }
}

TEST(MayBeOutdated, FromTheEndDayOnOrAfterAYear) {
  const SectionDates plain{date(2026, 12, 21), std::nullopt};
  const SectionDates ending{date(2026, 12, 21), date(2027, 1, 1)};
  const struct {
    const SectionDates& dates;
    CalendarDate today;
    bool outdated;
  } cases[] = {
      {plain, date(2026, 12, 21), false}, {plain, date(2027, 12, 21), false},
      {plain, date(2027, 12, 22), true},  {ending, date(2026, 12, 31), false},
      {ending, date(2027, 1, 1), true},   {ending, date(2027, 6, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_be_outdated(c.dates, c.today), c.outdated) << iso_date_text(c.today);
  }
}

TEST(DocumentSite, TheFirstSiteOfTheIntroduction) {
  const struct {
    const char* document;
    const char* site;
  } cases[] = {
      {"# Налоги\n\nПроверяйте на nalog.gov.ru и consultant.ru.\n\n## A\nна garant.ru\n",
       "nalog.gov.ru"},
      {"# Банки\n\nСм. ст. 5, п. 2.4 и сайт cbr.ru.\n", "cbr.ru"},
      {"# Без сайта\n\nТекст 1.2 и т.д.\n\n## A\nсм. garant.ru\n", ""},
      {"## A\nсм. garant.ru\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(document_site(c.document), c.site) << c.document;
}

TEST(KnowledgeProblems, EverySectionNeedsAGoodDateLine) {
  const std::string intro = "# Документ\n\nПроверяйте на consultant.ru.\n\n";
  const struct {
    std::string document;
    std::vector<std::string> problems;
  } cases[] = {
      {intro + "## A\n<!-- сведения: 2026-12-21 -->\n\nТекст.\n", {}},
      {intro + "## A\n\nТекст.\n", {"документ 1: «A»: no date line"}},
      {intro + "## A\nТекст.\n<!-- сведения: 2026-12-21 -->\n",
       {"документ 1: «A»: a date line away from its heading", "документ 1: «A»: no date line"}},
      {intro + "## A\n<!-- сведения: 2026-13-01 -->\n",
       {"документ 1: «A»: malformed check date: <!-- сведения: 2026-13-01 -->"}},
      {intro + "## A\n<!-- сведения: 2026-12-21 -->\n## B\n<!-- сведения: 2026-12-21; действует "
               "до: 2026-12-01 -->\n",
       {"документ 1: «B»: end date not after the check date: <!-- сведения: 2026-12-21; "
        "действует до: 2026-12-01 -->"}},
      {"# Документ\n\nБез сайта.\n\n## A\n<!-- сведения: 2026-12-21 -->\n",
       {"документ 1: the introduction names no site to check the facts on"}},
      {intro + "## A\n<!-- сведения: 2026-12-21 -->\n\nТекст.\n<!-- сведения: 2026-12-21 -->\n",
       {"документ 1: «A»: a date line away from its heading"}},
      {intro + "## A\n<!-- сведения: 2026-12-21 -->\n<!-- сведения: 2026-12-21 -->\n",
       {"документ 1: «A»: a date line away from its heading"}},  // Two days' allowance for clocks
                                                                 // and time zones; a typo in the
                                                                 // year
      // is no allowance.
      {intro + "## A\n<!-- сведения: 2026-12-23 -->\n", {}},
      {intro + "## A\n<!-- сведения: 2026-12-24 -->\n",
       {"документ 1: «A»: check date after today: 2026-12-24"}},
      {intro + "## A\n<!-- сведения: 2062-12-21; действует до: 2063-01-01 -->\n",
       {"документ 1: «A»: check date after today: 2062-12-21"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knowledge_problems({c.document}, kToday), c.problems) << c.document;
  }
}

TEST(UndatedYearFigures, AYearsFigureNeedsAnEndDayUnlessALaterYearIsGiven) {
  const std::string intro = "# Документ\n\nПроверяйте на nalog.gov.ru.\n\n";
  const std::string checked = "<!-- сведения: 2026-12-21 -->\n\n";
  const std::string ending = "<!-- сведения: 2026-12-21; действует до: 2027-01-01 -->\n\n";
  const struct {
    std::string document;
    std::vector<std::string> problems;
  } cases[] = {
      {intro + "## Пошлина\n" + checked + "В 2026 году пошлина 1 500 ₽.\n",
       {"документ 1: «Пошлина»: a figure for 2026 without an end day"}},
      {intro + "## Налог\n" + checked + "Налог за 2025 год платят до 1 декабря.\n",
       {"документ 1: «Налог»: a figure for 2025 without an end day"}},
      {intro + "## Пошлина\n" + ending + "В 2026 году пошлина 1 500 ₽.\n", {}},
      {intro + "## Пошлина\n" + checked +
           "В 2026 году было 1 500 ₽, в 2027 году — 1 600 ₽.\n",
       {}},
      {intro + "## Срок\n" + checked + "Срок — 14 дней, с 1 февраля 2026 года.\n", {}},
      {intro + "## Вычет\n" + checked + "Вычет в 2025 и 2026 годах прежний.\n", {}},
      {intro + "## Кредиты\n" + checked + "Число кредитов 2026 года выросло.\n", {}},
      {intro + "## Порог\n" + checked + "Порог в 20261 год не бывает.\n", {}},
      {intro + "## Лимит\n" + checked + "Лимит в 2028 году — 10 млн ₽.\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(undated_year_figures({c.document}), c.problems) << c.document;
  }
}

TEST(KnowledgeProblems, TheBuiltInDocumentsAreSound) {
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  EXPECT_THAT(knowledge_problems(documents, local_today()), ElementsAre());
  EXPECT_THAT(undated_year_figures(documents), ElementsAre());
}

const std::string kDatedDocument =
    "# Возврат\n\nПроверяйте на rospotrebnadzor.ru.\n\n"
    "## Срок возврата\n<!-- сведения: 2026-12-21 -->\n\nСрок — 14 дней.\n\n"
    "## Пени до конца года\n<!-- сведения: 2026-12-21; действует до: 2027-01-01 -->\n\n"
    "Пени не выше 9,5 %.\n";

TEST(DatedSections, TheDateLineIsReadAndLeftOutOfThePassage) {
  const KnowledgeIndex index = build_knowledge_index({kDatedDocument});
  ASSERT_EQ(index.passages.size(), 3u);
  EXPECT_EQ(index.passages[0].dates, std::nullopt);
  EXPECT_EQ(index.passages[1].text, "## Срок возврата\n\nСрок — 14 дней.");
  EXPECT_EQ(index.passages[1].dates, (SectionDates{date(2026, 12, 21), std::nullopt}));
  EXPECT_EQ(index.passages[2].text, "## Пени до конца года\n\nПени не выше 9,5 %.");
  EXPECT_EQ(index.passages[2].dates, (SectionDates{date(2026, 12, 21), date(2027, 1, 1)}));
  EXPECT_FALSE(index.term_weights.contains("сведения"));
  EXPECT_EQ(index.documents[0].site, "rospotrebnadzor.ru");
  EXPECT_EQ(index.edition, date(2026, 12, 21));
}

TEST(DatedSections, AMalformedDateLineIsLeftOutAndGivesNoDates) {
  const KnowledgeIndex index =
      build_knowledge_index({"## A\n<!-- сведения: вчера -->\n\nТекст.\n"});
  ASSERT_EQ(index.passages.size(), 1u);
  EXPECT_EQ(index.passages[0].text, "## A\n\nТекст.");
  EXPECT_EQ(index.passages[0].dates, std::nullopt);
  EXPECT_EQ(index.edition, std::nullopt);
}

// A section whose end date lies before today carries the warning on its
// card, in the Справочник and in front of the text the model reads; the
// others carry none.
TEST(DatedSections, ASectionPastItsEndDateWarnsEverywhere) {
  const KnowledgeIndex index = build_knowledge_index({kDatedDocument});
  const CalendarDate today = date(2027, 1, 10);
  const std::string notice =
      "Сведения на 21.12.2026 — могли устареть, проверьте на rospotrebnadzor.ru.";
  EXPECT_EQ(passage_notice(index, 1, today), std::nullopt);
  EXPECT_EQ(passage_notice(index, 2, today), notice);
  EXPECT_EQ(passage_text_for_model(index, 2, today),
            notice + "\n\n## Пени до конца года\n\nПени не выше 9,5 %.");
  EXPECT_EQ(passage_text_for_model(index, 1, today), index.passages[1].text);
  EXPECT_EQ(passage_text_for_model(index, 2, date(2026, 12, 31)), index.passages[2].text);

  auto document = knowledge_document_json(index, 0, today);
  ASSERT_TRUE(document.has_value()) << document.error();
  const auto& sections = (*document)["sections"];
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_FALSE(sections[1].contains("notice"));
  EXPECT_EQ(sections[2]["notice"], notice);
  EXPECT_EQ(knowledge_edition_json(index), (nlohmann::ordered_json{{"date", "21.12.2026"}}));
}

TEST(DatedSections, TheWarningNamesTheSiteTheSectionNamesElseTheDocuments) {
  const KnowledgeIndex index = build_knowledge_index(
      {"# Долги\n\nПроверяйте на fssp.gov.ru и cbr.ru.\n\n"
       "## Коллекторы\n<!-- сведения: 2026-12-21; действует до: 2027-01-01 -->\n\n"
       "Жалобу на банк подают на cbr.ru.\n\n"
       "## Приставы\n<!-- сведения: 2026-12-21; действует до: 2027-01-01 -->\n\n"
       "Сбор взыскивают вместе с долгом.\n"});
  const CalendarDate today = date(2027, 1, 10);
  EXPECT_EQ(index.passages[1].site, "cbr.ru");
  EXPECT_EQ(passage_notice(index, 1, today),
            "Сведения на 21.12.2026 — могли устареть, проверьте на cbr.ru.");
  EXPECT_EQ(passage_notice(index, 2, today),
            "Сведения на 21.12.2026 — могли устареть, проверьте на fssp.gov.ru.");
}

TEST(DatedSections, AYearAfterItsCheckEverySectionWarns) {
  const KnowledgeIndex index = build_knowledge_index({kDatedDocument});
  auto notice = passage_notice(index, 1, date(2027, 12, 22));
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, HasSubstr("Сведения на 21.12.2026"));
}

}  // namespace
}  // namespace ardimon
