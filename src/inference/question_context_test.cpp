#include "inference/question_context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/test_models.h"
#include "inference/unicode_text.h"

namespace ardimon {
namespace {

using testing_support::shared_chat_model;

PromptTexts rewrite_texts() {
  PromptTexts t;
  t.sys_query_rewrite = "Перепиши вопрос пользователя как короткий поисковый запрос.";
  return t;
}

class QuestionContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(model(), nullptr) << "tiny-chat.gguf did not load"; }
  static llama_model* model() { return shared_chat_model(); }

  // The rewrite as build_retrieval_queries would add it, if at all.
  static std::optional<std::string> expected_rewrite(const std::string& question) {
    auto text = rewrite_query(model(), question, rewrite_texts());
    if (!text) return std::nullopt;
    std::string trimmed(trim_unicode_white_space(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }

  static std::vector<std::string> queries_for(const std::vector<ChatMessage>& messages) {
    return build_retrieval_queries(messages, model(), rewrite_texts());
  }
};

TEST_F(QuestionContextTest, RewriteIsGreedyAndRepeatable) {
  auto first = rewrite_query(model(), "Как вернуть товар в магазин?", rewrite_texts());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(rewrite_query(model(), "Как вернуть товар в магазин?", rewrite_texts()), first);
}

// The rewrite asks its stop while it reads the question and before each of
// its tokens; a yes at any of those asks ends it without a query, and a
// stop that never says yes changes nothing.
TEST_F(QuestionContextTest, AStopEndsTheRewriteAtEveryPointItIsAsked) {
  const std::string question = "Как вернуть товар в магазин?";
  const auto unstopped = rewrite_query(model(), question, rewrite_texts());
  ASSERT_TRUE(unstopped.has_value());
  int asks = 0;
  EXPECT_EQ(rewrite_query(model(), question, rewrite_texts(), [&asks] { return ++asks < 0; }),
            unstopped);
  ASSERT_GT(asks, 2);
  for (const int yes_at : {1, 2, asks / 2, asks}) {
    int asked = 0;
    EXPECT_EQ(rewrite_query(model(), question, rewrite_texts(), [&] { return ++asked >= yes_at; }),
              std::nullopt)
        << "yes at ask " << yes_at << " of " << asks;
  }
  int retrievals = 0;
  const QuestionContext context = prepare_question_context(
      {{"user", question}}, model(), rewrite_texts(),
      [&retrievals](const std::vector<std::string>&) {
        ++retrievals;
        return std::vector<RetrievedPassage>{{"Текст", {0, "Раздел", 0}}};
      },
      [] { return true; });
  EXPECT_EQ(retrievals, 0);
  EXPECT_EQ(context.passages, std::nullopt);
}

TEST_F(QuestionContextTest, RewriteOfATextWithNulGivesNothing) {
  EXPECT_EQ(rewrite_query(model(), std::string("a\0b", 3), rewrite_texts()), std::nullopt);
}

TEST_F(QuestionContextTest, AssistantOnlyConversationHasNoQueries) {
  EXPECT_TRUE(queries_for({{"assistant", "Здравствуйте"}, {"system", "x"}}).empty());
  EXPECT_TRUE(queries_for({}).empty());
}

TEST_F(QuestionContextTest, OneUserTurnGivesItAndTheRewrite) {
  const std::string question = "  Как оформить налоговый вычет?  ";
  std::vector<std::string> expected{question};  // not trimmed
  if (auto rewrite = expected_rewrite(question)) expected.push_back(*rewrite);
  EXPECT_EQ(queries_for({{"assistant", "Привет"}, {"user", question}}), expected);
}

TEST_F(QuestionContextTest, ShortFollowUpIsJoinedToThePreviousUserTurn) {
  struct Case {
    std::string last;
    bool joined;
  };
  std::string ascii59(59, 'q');
  std::string cyrillic59;
  for (int i = 0; i < 59; ++i) cyrillic59 += "ж";  // 118 bytes, 59 code points
  const std::vector<Case> cases{{ascii59, true},
                                {ascii59 + "q", false},
                                {cyrillic59, true},
                                {cyrillic59 + "ж", false},
                                {"а сроки?", true}};
  for (const Case& c : cases) {
    const std::vector<ChatMessage> messages{
        {"user", "Как вернуть товар?"}, {"assistant", "В течение 14 дней."}, {"user", c.last}};
    std::vector<std::string> expected{c.last};
    if (c.joined) expected.push_back("Как вернуть товар?\n" + c.last);
    if (auto rewrite = expected_rewrite(c.last)) expected.push_back(*rewrite);
    EXPECT_EQ(queries_for(messages), expected) << count_code_points(c.last) << " code points";
  }
}

TEST_F(QuestionContextTest, PassagesAreJoinedInRetrievalOrder) {
  const std::vector<ChatMessage> messages{{"user", "вопрос"}};
  struct Case {
    std::vector<std::string> passages;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {{"один", "два", "три"}, "один\n\n---\n\nдва\n\n---\n\nтри"},
      {{"один"}, "один"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    std::vector<RetrievedPassage> found;
    std::vector<PassageSource> sources;
    for (std::size_t i = 0; i < c.passages.size(); ++i) {
      found.push_back({c.passages[i], {i, "Раздел " + c.passages[i], 2 * i}});
      sources.push_back(found.back().source);
    }
    RetrieveFn retrieve = [&](const std::vector<std::string>& queries) {
      seen = queries;
      return found;
    };
    const QuestionContext context =
        prepare_question_context(messages, model(), rewrite_texts(), retrieve);
    EXPECT_EQ(context.passages, c.expected);
    EXPECT_EQ(context.sources, sources);
    EXPECT_EQ(seen, queries_for(messages));
  }
}

TEST_F(QuestionContextTest, NoRetrievalGivesNoPassages) {
  const QuestionContext context =
      prepare_question_context({{"user", "вопрос"}}, model(), rewrite_texts(), RetrieveFn());
  EXPECT_EQ(context.passages, std::nullopt);
  EXPECT_TRUE(context.sources.empty());
}

}  // namespace
}  // namespace ardimon
