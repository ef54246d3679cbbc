#include "rag/knowledge_bounds.h"

#include <gtest/gtest.h>

#include "rag/builtin_texts.h"
#include "rag/section_dates.h"

namespace ardimon {
namespace {

CalendarDate date(int y, unsigned m, unsigned d) {
  return CalendarDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(KnowledgeBounds, TheAllowanceCrossesMonthsAndYears) {
  EXPECT_EQ(latest_allowed_date(date(2026, 12, 31)), date(2027, 1, 2));
  EXPECT_EQ(latest_allowed_date(date(2028, 2, 28)), date(2028, 3, 1));
}

TEST(KnowledgeBounds, MarkdownNestingCountsContainersNotText) {
  const struct {
    const char* line;
    std::size_t depth;
  } cases[] = {
      {"Обычный текст", 0},       {"- пункт", 1},         {"1. пункт", 1},     {"12) пункт", 1},
      {"  - вложенный пункт", 2}, {"> цитата", 1},        {"> > > цитата", 3}, {">>> цитата", 3},
      {"- - - - - - - - - x", 9}, {"\t\t- x", 5},         {"2024 год", 0},     {"-1 градус", 0},
      {"---------", 0},           {"| таблица | - |", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_nesting(c.line), c.depth) << c.line;
}

TEST(KnowledgeBounds, JsonDepthIsSeenOnTheBytes) {
  const struct {
    const char* text;
    std::size_t depth;
    bool within;
  } cases[] = {
      {R"({"a":[{"b":1}]})", 3, true},   {R"({"a":[{"b":[]}]})", 3, false},
      {R"({"a":"[[[[[[[["})", 1, true},  {R"({"a":"\"[[[["})", 1, true},
      {R"({"a":"\\"}, [[[[)", 3, false}, {"]]]]{", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.depth), c.within) << c.text;
}

// The reference that ships is held to the same bounds as a pack, today.
TEST(KnowledgeBounds, TheBuiltInDocumentsKeepWithinThem) {
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  EXPECT_EQ(content_bound_problems(documents), std::vector<std::string>{});
  EXPECT_EQ(knowledge_problems(documents, local_today()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ardimon
