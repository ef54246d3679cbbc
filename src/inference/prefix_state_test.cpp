#include "inference/prefix_state.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "inference/generation.h"
#include "inference/prompt.h"
#include "inference/runtime.h"
#include "inference/test_models.h"

namespace ardimon {
namespace {

using testing_support::fixture;
using testing_support::shared_chat_model;

PromptTexts texts() {
  PromptTexts t;
  t.sys_default = "Ты помощник по вопросам потребителей. Отвечай кратко и по делу.";
  t.sys_finance = "Ты помощник по личным финансам: вклады, кредиты, бюджет семьи.";
  t.sys_tax = "Ты помощник по налогам: вычеты, декларации, сроки уплаты.";
  t.sys_gov = "Ты помощник по государственным услугам и документам.";
  t.sys_common = "Отвечай по-русски, ссылайся на справку и не выдумывай законы.";
  t.sys_passages_intro = "Справка:";
  t.sys_profile_intro = "О пользователе:";
  t.sys_query_rewrite = "Перепиши вопрос как поисковый запрос.";
  return t;
}

const std::vector<ChatMessage> kConversation{{"user", "Можно ли вернуть куртку без чека?"},
                                             {"assistant", "Да, чек не обязателен."},
                                             {"user", "А если прошло три недели?"}};

std::vector<llama_token> tokens_of(llama_model* model, const ardimon::Prompt& prompt) {
  auto tokens = prompt.tokens(model);
  EXPECT_TRUE(tokens.has_value());
  return tokens.value_or(std::vector<llama_token>{});
}

// The prompt of kConversation and the opening of its assistant.
struct PromptTokens {
  std::vector<llama_token> tokens;
  std::vector<llama_token> opening;
};

PromptTokens prompt_for(llama_model* model, const std::optional<std::string>& assistant) {
  const ardimon::Prompt text =
      build_chat_prompt(kConversation, assistant, "Справочный текст.", std::nullopt, texts());
  return {tokens_of(model, text), tokens_of(model, system_opening(assistant, texts()))};
}

// A question of about 1,700 tokens after the opening: several of
// llama.cpp's 512-token micro-batches.
PromptTokens long_prompt(llama_model* model) {
  std::string question = "Вопрос:";
  for (int w = 0; w < 400; ++w) question += " налоговый вычет";
  const std::vector<ChatMessage> conversation{{"user", question}};
  return {tokens_of(model, build_chat_prompt(conversation, std::nullopt, std::nullopt, std::nullopt,
                                             texts())),
          tokens_of(model, system_opening(std::nullopt, texts()))};
}

std::uint32_t context_for(const PromptTokens& prompt) {
  return static_cast<std::uint32_t>(prompt.tokens.size()) + 64;
}

// The logits after the whole prompt, decoded in `ctx` by decode_prompt_reusing.
std::vector<float> logits_after(llama_model* model, const PromptTokens& prompt) {
  auto ctx = new_context(model, context_for(prompt));
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return {};
  TokenBatch batch = batch_new(static_cast<std::int32_t>(context_for(prompt)));
  auto last = decode_prompt_reusing(*ctx, batch, model, prompt.tokens, prompt.opening);
  EXPECT_TRUE(last.has_value());
  if (!last) return {};
  const float* logits = llama_get_logits_ith(ctx->get(), **last);
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  return std::vector<float>(logits, logits + n_vocab);
}

// The same, decoded without any saved state in batches ending at `ends`
// (one batch when none are given), each one llama_decode.
std::vector<float> fresh_logits(llama_model* model, const PromptTokens& prompt,
                                std::vector<std::size_t> ends = {}) {
  auto ctx = new_context(model, context_for(prompt));
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return {};
  if (ends.empty()) ends.push_back(prompt.tokens.size());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(context_for(prompt)));
  std::size_t from = 0;
  for (std::size_t end : ends) {
    batch_clear(batch);
    for (std::size_t i = from; i < end; ++i) {
      EXPECT_TRUE(batch_add(batch, prompt.tokens[i], static_cast<llama_pos>(i),
                            i + 1 == prompt.tokens.size())
                      .has_value());
    }
    EXPECT_TRUE(decode(*ctx, batch).has_value());
    from = end;
  }
  const float* logits = llama_get_logits_ith(ctx->get(), batch.size() - 1);
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  return std::vector<float>(logits, logits + n_vocab);
}

// Whether a fresh context of `model` accepts a saved state for `opening`;
// when it does, the restored cells are exactly the opening's positions.
bool restores(llama_model* model, const PromptTokens& prompt) {
  auto ctx = new_context(model, context_for(prompt));
  EXPECT_TRUE(ctx.has_value());
  if (!ctx || !prefix_states().restore(*ctx, model, prompt.opening)) return false;
  llama_memory_t memory = llama_get_memory(ctx->get());
  EXPECT_EQ(llama_memory_seq_pos_min(memory, 0), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), static_cast<llama_pos>(prompt.opening.size()) - 1);
  return true;
}

class PrefixStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = shared_chat_model();
    ASSERT_NE(model_, nullptr);
    prefix_states().clear();
    conversation_state().clear();
  }
  void TearDown() override {
    prefix_states().clear();
    conversation_state().clear();
  }
  llama_model* model_ = nullptr;
};

TEST_F(PrefixStateTest, TheOpeningIsAProperBeginningOfThePrompt) {
  for (const std::optional<std::string>& assistant :
       {std::optional<std::string>(), std::optional<std::string>("finance"),
        std::optional<std::string>("tax"), std::optional<std::string>("gov")}) {
    const PromptTokens prompt = prompt_for(model_, assistant);
    ASSERT_LT(prompt.opening.size(), prompt.tokens.size());
    EXPECT_TRUE(std::equal(prompt.opening.begin(), prompt.opening.end(), prompt.tokens.begin()))
        << assistant.value_or("default");
  }
}

// Today's date comes after the opening, so prompts of different days begin
// with the same opening tokens and one saved state serves them all.
TEST_F(PrefixStateTest, PromptsOfDifferentDaysShareTheOpening) {
  const auto opening = tokens_of(model_, system_opening("tax", texts()));
  for (const CalendarDate day :
       {CalendarDate{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(21)},
        CalendarDate{std::chrono::year(2027), std::chrono::month(1), std::chrono::day(1)}}) {
    const auto prompt = tokens_of(
        model_,
        build_chat_prompt(kConversation, "tax", "Справочный текст.", std::nullopt, texts(), day));
    ASSERT_GT(prompt.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), prompt.begin())) << iso_date_text(day);
  }
}

// The opening, the rest up to the open assistant turn, and that turn, in
// the same pieces every time.
TEST_F(PrefixStateTest, APromptIsCutAfterItsOpeningAndBeforeEachAssistantTurn) {
  const PromptTokens one = prompt_for(model_, std::nullopt);
  const auto starts = assistant_turn_starts(model_, one.tokens);
  // kConversation's one answer and the open turn.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(
      prompt_pieces(model_, one.tokens, one.opening),
      (std::vector<std::size_t>{one.opening.size(), starts[0], starts[1], one.tokens.size()}));
  // Without a proper opening there is no cut after it.
  EXPECT_EQ(prompt_pieces(model_, one.tokens, one.tokens),
            (std::vector<std::size_t>{starts[0], starts[1], one.tokens.size()}));
  EXPECT_TRUE(prompt_pieces(model_, {}, one.opening).empty());
}

TEST_F(PrefixStateTest, RestoredStateGivesTheLogitsOfAFreshDecode) {
  const PromptTokens prompt = prompt_for(model_, std::nullopt);
  const std::vector<float> fresh =
      fresh_logits(model_, prompt, prompt_pieces(model_, prompt.tokens, prompt.opening));
  const std::vector<float> one_batch = fresh_logits(model_, prompt);
  EXPECT_FALSE(restores(model_, prompt));
  const std::vector<float> saving = logits_after(model_, prompt);  // decodes and saves
  EXPECT_EQ(prefix_states().size(), 1u);
  ASSERT_TRUE(restores(model_, prompt));
  const std::vector<float> restored = logits_after(model_, prompt);
  ASSERT_EQ(fresh.size(), restored.size());
  // The restored cells are the saved ones bit for bit, and both are those of
  // a decode in the same pieces, so a later request computes exactly what
  // the request that saved them did.
  EXPECT_EQ(restored, fresh);
  EXPECT_EQ(saving, fresh);
  // Other batches differ only in the last bits.
  ASSERT_EQ(one_batch.size(), fresh.size());
  float largest = 0;
  for (float v : one_batch) largest = std::max(largest, std::abs(v));
  ASSERT_GT(largest, 0.0f);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_NEAR(fresh[i], one_batch[i], 1e-2f * largest) << "token " << i;
  }
}

TEST_F(PrefixStateTest, APromptThatDoesNotBeginWithTheOpeningIsDecodedWhole) {
  PromptTokens prompt = prompt_for(model_, std::nullopt);
  PromptTokens other = prompt;
  other.opening.back() = other.opening.back() == 0 ? 1 : 0;  // not the prompt's beginning
  const std::vector<float> fresh =
      fresh_logits(model_, prompt, prompt_pieces(model_, prompt.tokens, other.opening));
  const std::vector<float> whole = logits_after(model_, other);
  EXPECT_EQ(prefix_states().size(), 0u);
  EXPECT_EQ(whole, fresh);
  PromptTokens all = prompt;
  all.opening = prompt.tokens;  // nothing would be left to decode
  logits_after(model_, all);
  EXPECT_EQ(prefix_states().size(), 0u);
}

// A prompt decode asks its stop before each micro-batch and, through
// llama.cpp, while one is computed; the decode ends at the first yes. An
// opening the stop cut short is not saved.
TEST_F(PrefixStateTest, AStopEndsThePromptDecodeBetweenAndWithinMicroBatches) {
  const PromptTokens prompt = long_prompt(model_);
  ASSERT_GT(prompt.tokens.size(), prompt.opening.size() + 1024);
  struct Case {
    const char* name;
    int answered_no;  // the stop says no this many times, then yes
    bool whole;
  };
  // The first ask of a decode comes before its first micro-batch, the
  // second from inside it (llama.cpp asks between the steps of its graph).
  for (const Case& c :
       {Case{"before the first micro-batch", 0, false},
        Case{"inside the first micro-batch", 1, false}, Case{"never", INT32_MAX, true}}) {
    prefix_states().clear();
    auto ctx = new_context(model_, context_for(prompt));
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    TokenBatch batch = batch_new(static_cast<std::int32_t>(context_for(prompt)));
    int asked = 0;
    std::vector<std::size_t> done;
    auto last = decode_prompt_reusing(
        *ctx, batch, model_, prompt.tokens, prompt.opening,
        [&done](std::size_t so_far, std::size_t) { done.push_back(so_far); },
        [&] { return asked++ >= c.answered_no; });
    ASSERT_TRUE(last.has_value()) << c.name << ": " << last.error();
    EXPECT_EQ(last->has_value(), c.whole) << c.name;
    if (c.whole) {
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done.back(), prompt.tokens.size());
      EXPECT_EQ(prefix_states().size(), 1u);
      // Many asks per micro-batch: llama.cpp asks as it computes.
      EXPECT_GT(static_cast<std::size_t>(asked), 2 * done.size()) << c.name;
    } else {
      EXPECT_TRUE(done.empty()) << c.name;
      EXPECT_EQ(prefix_states().size(), 0u) << c.name;
    }
  }
}

// After the first micro-batch of the part after the opening, a stop ends
// the decode before the next: the progress stops short of the total.
TEST_F(PrefixStateTest, AStopAfterAMicroBatchLeavesTheRestUnread) {
  const PromptTokens prompt = long_prompt(model_);
  auto ctx = new_context(model_, context_for(prompt));
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  TokenBatch batch = batch_new(static_cast<std::int32_t>(context_for(prompt)));
  std::vector<std::size_t> done;
  auto last = decode_prompt_reusing(
      *ctx, batch, model_, prompt.tokens, prompt.opening,
      [&done](std::size_t so_far, std::size_t) { done.push_back(so_far); },
      [&done, &prompt] { return !done.empty() && done.back() > prompt.opening.size(); });
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_FALSE(last->has_value());
  ASSERT_EQ(done.size(), 2u);  // the opening, then one micro-batch after it
  EXPECT_EQ(done[1], prompt.opening.size() + llama_n_ubatch(ctx->get()));
  // The opening was whole, so it is saved for the next question.
  EXPECT_EQ(prefix_states().size(), 1u);
}

TEST_F(PrefixStateTest, AnotherAssistantsStateIsNeverRestored) {
  const PromptTokens tax = prompt_for(model_, "tax");
  const PromptTokens finance = prompt_for(model_, "finance");
  const std::vector<float> finance_fresh = fresh_logits(model_, finance);
  logits_after(model_, tax);
  EXPECT_TRUE(restores(model_, tax));
  EXPECT_FALSE(restores(model_, finance));
  EXPECT_EQ(logits_after(model_, finance).size(), finance_fresh.size());
  EXPECT_EQ(prefix_states().size(), 2u);
  EXPECT_TRUE(restores(model_, finance));
}

TEST_F(PrefixStateTest, FreeingAModelForgetsItsStates) {
  auto loaded = load_model_file(fixture("tiny-chat.gguf"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  llama_model* other = loaded->get();
  const PromptTokens prompt = prompt_for(other, std::nullopt);
  logits_after(other, prompt);
  ASSERT_TRUE(restores(other, prompt));
  // Same file, same tokens, but another model: its own state only.
  EXPECT_FALSE(restores(model_, prompt_for(model_, std::nullopt)));
  logits_after(model_, prompt_for(model_, std::nullopt));
  EXPECT_EQ(prefix_states().size(), 2u);
  loaded->reset();
  EXPECT_EQ(prefix_states().size(), 1u);
  // A model loaded afterwards may get the freed one's address; it starts
  // with nothing saved.
  auto again = load_model_file(fixture("tiny-chat.gguf"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(restores(again->get(), prompt_for(again->get(), std::nullopt)));
}

TEST_F(PrefixStateTest, OnlyTheMostRecentlyUsedStatesAreKept) {
  std::vector<PromptTokens> prompts;
  for (std::size_t i = 0; i <= PrefixStates::kCapacity; ++i) {
    PromptTexts t = texts();
    t.sys_default += " Вариант " + std::to_string(i) + ".";
    const ardimon::Prompt text =
        build_chat_prompt(kConversation, std::nullopt, std::nullopt, std::nullopt, t);
    prompts.push_back(
        {tokens_of(model_, text), tokens_of(model_, system_opening(std::nullopt, t))});
  }
  for (std::size_t i = 0; i < PrefixStates::kCapacity; ++i) logits_after(model_, prompts[i]);
  EXPECT_TRUE(restores(model_, prompts[0]));  // now the most recently used
  logits_after(model_, prompts.back());
  EXPECT_EQ(prefix_states().size(), PrefixStates::kCapacity);
  EXPECT_TRUE(restores(model_, prompts[0]));
  EXPECT_FALSE(restores(model_, prompts[1]));
  EXPECT_TRUE(restores(model_, prompts.back()));
}

// Generations of one assistant, one after another: the later ones restore
// the saved opening and answer exactly as the first, which decoded it.
class ReusedGenerationTest : public PrefixStateTest,
                             public ::testing::WithParamInterface<std::optional<std::uint32_t>> {
 protected:
  static constexpr const char* kPassage = "Товар можно вернуть в течение 14 дней.";
  // The day the generations are told, fixed so that the prompts built here
  // match theirs.
  static constexpr CalendarDate kToday{std::chrono::year(2026), std::chrono::month(12),
                                       std::chrono::day(21)};

  // The pieces of the answer, in order: equal pieces are equal tokens.
  using Pieces = std::vector<std::string>;

  Pieces pieces(const std::optional<std::string>& assistant,
                const std::vector<ChatMessage>& messages = kConversation,
                std::string passage = kPassage, std::uint32_t max_tokens = 24) {
    Pieces out;
    AppState state([&out](std::string_view name, const nlohmann::ordered_json& payload) {
      if (name == kGenerationTokenEvent) out.push_back(payload.get<std::string>());
    });
    FixedEnv env;
    env.data = std::filesystem::temp_directory_path() /
               ("ardimon-prefix-" + std::to_string(::getpid()));  // no profile there
    env.date = kToday;
    GenerationEnv genv{
        state, env,
        [] {
          auto slot = model_slot().lock();
          if (!slot) return std::expected<void, std::string>(std::unexpected(slot.error()));
          if (!**slot) {
            auto loaded = load_model_file(fixture("tiny-chat.gguf"));
            if (!loaded) return std::expected<void, std::string>(std::unexpected(loaded.error()));
            **slot = std::move(*loaded);
          }
          return std::expected<void, std::string>();
        },
        [passage](const std::vector<std::string>&) {
          return std::vector<RetrievedPassage>{{passage, {}}};
        },
        texts};
    auto reply = run_generation({messages, max_tokens, assistant, GetParam()}, genv);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return out;
  }

  std::string answer(const std::optional<std::string>& assistant,
                     const std::vector<ChatMessage>& messages = kConversation,
                     std::string passage = kPassage) {
    std::string text;
    for (const std::string& piece : pieces(assistant, messages, std::move(passage))) text += piece;
    return text;
  }

  // The tokens of the system turn with kPassage.
  static std::size_t system_turn(llama_model* model) {
    return tokens_of(model,
                     build_chat_prompt({}, std::nullopt, kPassage, std::nullopt, texts(), kToday))
        .size();
  }

  static llama_model* loaded_model() {
    auto slot = model_slot().lock();
    return slot ? (**slot).get() : nullptr;
  }
};

TEST_P(ReusedGenerationTest, ReusedStateGivesTheAnswerOfAFreshDecode) {
  const std::string fresh = answer(std::nullopt);
  ASSERT_FALSE(fresh.empty());
  // The answer's opening and the rewrite's instruction.
  EXPECT_EQ(prefix_states().size(), 2u);
  // Each one starts from the saved opening.
  for (int i = 0; i < 2; ++i) {
    conversation_state().clear();
    EXPECT_EQ(answer(std::nullopt), fresh);
  }
  EXPECT_EQ(prefix_states().size(), 2u);
}

// How many tokens of the prompt for `messages` and `passage` the kept state
// of the last answer would put in place.
std::size_t continued_tokens(llama_model* model, const std::vector<ChatMessage>& messages,
                             const std::string& passage, CalendarDate today) {
  const PromptTokens prompt{tokens_of(model, build_chat_prompt(messages, std::nullopt, passage,
                                                               std::nullopt, texts(), today)),
                            tokens_of(model, system_opening(std::nullopt, texts()))};
  auto ctx = new_context(model, context_for(prompt));
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return 0;
  return conversation_state().restore(*ctx, model, prompt.tokens, prompt.opening);
}

// The same question again continues the last answer's state, all of its
// prompt but the open assistant turn in place, and answers token for token
// as the first time, which decoded the whole prompt.
TEST_P(ReusedGenerationTest, TheSameQuestionAgainAnswersTokenForTokenAlike) {
  for (const char* question :
       {"А если прошло три недели?", "Как вернуть деньги за билет?", "Можно ли обменять телефон?",
        "Что делать, если магазин закрылся?", "Сколько ждать возврата денег?"}) {
    SCOPED_TRACE(question);
    const std::vector<ChatMessage> conversation{
        kConversation[0], kConversation[1], {"user", question}};
    prefix_states().clear();
    conversation_state().clear();
    const Pieces first = pieces(std::nullopt, conversation, kPassage, 48);
    ASSERT_FALSE(first.empty());
    llama_model* model = loaded_model();
    ASSERT_NE(model, nullptr);
    for (int i = 0; i < 2; ++i) {
      EXPECT_GT(continued_tokens(model, conversation, kPassage, kToday), system_turn(model));
      EXPECT_EQ(pieces(std::nullopt, conversation, kPassage, 48), first) << "time " << i + 2;
    }
  }
}

// Follow-up questions that continue the last answer's state answer token for
// token as the same conversations decoded from nothing saved.
TEST_P(ReusedGenerationTest, AFollowUpAnswersTokenForTokenAsAFreshDecode) {
  llama_model* model = nullptr;
  std::vector<ChatMessage> conversation = kConversation;
  for (const char* question :
       {"А где это написано?", "А если товар был в употреблении?", "Что написать в претензии?"}) {
    SCOPED_TRACE(question);
    const Pieces reply = pieces(std::nullopt, conversation, kPassage, 32);
    if (!model) model = loaded_model();
    ASSERT_NE(model, nullptr);
    std::string text;
    for (const std::string& piece : reply) text += piece;
    conversation.push_back({"assistant", text});
    conversation.push_back({"user", question});
    EXPECT_GT(continued_tokens(model, conversation, kPassage, kToday), system_turn(model));
    const Pieces continued = pieces(std::nullopt, conversation, kPassage, 32);
    prefix_states().clear();
    conversation_state().clear();
    EXPECT_EQ(continued, pieces(std::nullopt, conversation, kPassage, 32));
  }
}

// A follow-up question continues the last answer's state when its passages
// are unchanged, and starts from the opening when they changed; either way
// it answers as a fresh decode does.
TEST_P(ReusedGenerationTest, AFollowUpContinuesTheLastAnswer) {
  llama_model* model = nullptr;
  const std::string first = answer(std::nullopt);
  {
    auto slot = model_slot().lock();
    ASSERT_TRUE(slot.has_value());
    model = (**slot).get();
  }
  ASSERT_FALSE(first.empty());
  std::vector<ChatMessage> follow_up = kConversation;
  follow_up.push_back({"assistant", first});
  follow_up.push_back({"user", "А где это написано?"});
  // The passages sit in the system turn: with them unchanged the earlier
  // turns are continued too; with others not even the whole system turn.
  const auto system_turn = [&](const std::string& passage) {
    return tokens_of(model,
                     build_chat_prompt({}, std::nullopt, passage, std::nullopt, texts(), kToday))
        .size();
  };
  struct Case {
    const char* name;
    std::string passage;
    bool continued;
  };
  for (const Case& c : {Case{"same passages", kPassage, true},
                        Case{"other passages", "Срок возврата — семь дней.", false}}) {
    answer(std::nullopt);  // the first answer's state is the one kept
    const std::size_t shared = continued_tokens(model, follow_up, c.passage, kToday);
    EXPECT_EQ(shared > system_turn(c.passage), c.continued)
        << c.name << ": " << shared << " of " << system_turn(c.passage);
    answer(std::nullopt);
    const std::string reply = answer(std::nullopt, follow_up, c.passage);
    conversation_state().clear();
    EXPECT_EQ(reply, answer(std::nullopt, follow_up, c.passage)) << c.name;
  }
}

TEST_P(ReusedGenerationTest, ChangingTheAssistantOrTheModelStartsFresh) {
  const std::string tax_fresh = answer("tax");
  prefix_states().clear();
  const std::string finance_fresh = answer("finance");
  EXPECT_EQ(answer("tax"), tax_fresh);  // finance's opening saved, not used
  EXPECT_EQ(answer("finance"), finance_fresh);
  EXPECT_EQ(prefix_states().size(), 3u);
  {
    // Model preparation replacing the model frees the old one.
    auto slot = model_slot().lock();
    ASSERT_TRUE(slot.has_value());
    auto loaded = load_model_file(fixture("tiny-chat.gguf"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    **slot = std::move(*loaded);
  }
  EXPECT_EQ(prefix_states().size(), 0u);
  EXPECT_EQ(answer("finance"), finance_fresh);  // same file, fresh states
}

INSTANTIATE_TEST_SUITE_P(GreedyAndSeeded, ReusedGenerationTest,
                         ::testing::Values(std::nullopt, std::optional<std::uint32_t>(7)),
                         [](const auto& info) {
                           return info.param ? std::string("Seeded") : std::string("Greedy");
                         });

}  // namespace
}  // namespace ardimon
