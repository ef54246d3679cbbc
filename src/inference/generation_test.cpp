#include "inference/generation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "inference/prefix_state.h"
#include "inference/prompt.h"
#include "inference/runtime.h"
#include "inference/speculative.h"
#include "inference/test_models.h"

namespace ardimon {
namespace {

using testing_support::fixture;

// Collects the events of one generation, for any thread.
class EventLog {
 public:
  void record(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
    payloads_.push_back(payload);
    changed_.notify_all();
  }
  std::vector<nlohmann::ordered_json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // The payloads of the events named `name`, in order.
  std::vector<nlohmann::ordered_json> of(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> found;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) found.push_back(payloads_[i]);
    }
    return found;
  }
  std::vector<nlohmann::ordered_json> tokens() { return of("generation-token"); }
  // The token pieces joined, in order.
  std::string joined() {
    std::string all;
    for (const auto& p : tokens()) all += p.get<std::string>();
    return all;
  }
  void wait_for_first_token() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return std::find(names_.begin(), names_.end(), "generation-token") != names_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<nlohmann::ordered_json> payloads_;
};

// The day every generation here is told.
constexpr CalendarDate kToday{std::chrono::year(2026), std::chrono::month(12),
                              std::chrono::day(21)};

PromptTexts test_texts() {
  PromptTexts t;
  t.sys_default = "Ты помощник.";
  t.sys_common = "Отвечай по-русски.";
  t.sys_passages_intro = "Справка:";
  t.sys_profile_intro = "О пользователе:";
  t.sys_query_rewrite = "Перепиши вопрос как поисковый запрос.";
  return t;
}

// Puts the chat model into the process-wide slot, as model preparation
// would.
std::expected<void, std::string> ensure_loaded() {
  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  if (**slot) return {};
  auto loaded = load_model_file(fixture("tiny-chat.gguf"));
  if (!loaded) return std::unexpected(loaded.error());
  **slot = std::move(*loaded);
  return {};
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ardimon-generation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    env_.data = dir_;
    env_.date = kToday;
    ASSERT_TRUE(ensure_loaded().has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  GenerationEnv generation_env() {
    return GenerationEnv{state_, env_,
                         [this] {
                           ++ensure_calls_;
                           return ensure_loaded();
                         },
                         [this](const std::vector<std::string>& queries) {
                           retrieved_queries_ = queries;
                           return passages_;
                         },
                         test_texts};
  }

  static GenerateRequest request(std::uint32_t max_tokens,
                                 std::optional<std::uint32_t> seed = std::nullopt) {
    return GenerateRequest{{{"user", "Как вернуть товар?"}}, max_tokens, std::nullopt, seed};
  }

  std::filesystem::path dir_;
  FixedEnv env_;
  EventLog events_;
  AppState state_{[this](std::string_view name, const nlohmann::ordered_json& payload) {
    events_.record(name, payload);
  }};
  std::atomic<int> ensure_calls_{0};  // two generations may count at once
  std::vector<RetrievedPassage> passages_;
  std::vector<std::string> retrieved_queries_;
};

TEST_F(GenerationTest, ReplyIsTheConcatenationOfTheEmittedPieces) {
  auto reply = run_generation(request(12), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(ensure_calls_, 1);
  EXPECT_FALSE(reply->text.empty());
  EXPECT_EQ(reply->text, events_.joined());
  EXPECT_LE(events_.tokens().size(), 12u);
  // Every emitted piece came from a sampled token; a token without a piece
  // counts all the same.
  EXPECT_GE(reply->answer_tokens, events_.tokens().size());
  EXPECT_LE(reply->answer_tokens, 12u);
  const auto progress = events_.of("generation-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(reply->prompt_tokens, progress.back()["total"].get<std::size_t>());
  const std::vector<std::string> names = events_.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "generation-passages");
  // The prompt's progress, then only tokens.
  std::size_t i = 1;
  while (i < names.size() && names[i] == "generation-progress") ++i;
  EXPECT_GT(i, 1u);
  for (; i < names.size(); ++i) EXPECT_EQ(names[i], "generation-token");
  for (const auto& payload : events_.tokens()) {
    ASSERT_TRUE(payload.is_string());
    EXPECT_FALSE(payload.get<std::string>().empty());
  }
  EXPECT_FALSE(retrieved_queries_.empty());
  EXPECT_EQ(retrieved_queries_.front(), "Как вернуть товар?");
}

TEST_F(GenerationTest, ZeroTokenBudgetGivesEmptyTextAndNoEvents) {
  auto reply = run_generation(request(0), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->answer_tokens, 0u);
  EXPECT_GT(reply->prompt_tokens, 0u);
  EXPECT_TRUE(events_.tokens().empty());
  EXPECT_EQ(events_.of("generation-passages").size(), 1u);
  EXPECT_EQ(ensure_calls_, 1);
}

TEST_F(GenerationTest, GreedyAndSeededAnswersRepeat) {
  auto greedy_a = run_generation(request(10), generation_env());
  auto greedy_b = run_generation(request(10), generation_env());
  ASSERT_TRUE(greedy_a.has_value() && greedy_b.has_value());
  EXPECT_EQ(greedy_a->text, greedy_b->text);
  auto seeded_a = run_generation(request(10, 42), generation_env());
  auto seeded_b = run_generation(request(10, 42), generation_env());
  ASSERT_TRUE(seeded_a.has_value() && seeded_b.has_value());
  EXPECT_EQ(seeded_a->text, seeded_b->text);
}

// Every seed value gives the same answer twice, the largest included
// (llama.cpp's own "random seed" value).
TEST_F(GenerationTest, EverySeedValueRepeats) {
  for (std::uint32_t seed : {0u, 1u, 42u, 2147483648u, 4294967294u, 4294967295u}) {
    SCOPED_TRACE(seed);
    auto first = run_generation(request(32, seed), generation_env());
    auto second = run_generation(request(32, seed), generation_env());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
  }
}

TEST_F(GenerationTest, PassagesAndProfileChangeThePromptNotTheFlow) {
  passages_ = {{"Товар надлежащего качества можно вернуть в течение 14 дней.", {0, "Сроки", 1}}};
  std::ofstream(dir_ / "profile.json") << R"({"fullName":"Иванов Иван"})";
  auto reply = run_generation(request(6), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, events_.joined());
}

TEST_F(GenerationTest, NulInAMessageFailsWithItsIndexInThePrompt) {
  GenerateRequest req = request(4);
  req.messages.push_back({"assistant", std::string("до\0после", 15)});
  const std::string prompt = build_chat_prompt(req.messages, std::nullopt, std::nullopt,
                                               std::nullopt, test_texts(), kToday)
                                 .joined();
  auto reply = run_generation(req, generation_env());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "nul byte found in provided data at position: " + std::to_string(prompt.find('\0')));
  EXPECT_TRUE(events_.tokens().empty());
}

TEST_F(GenerationTest, CancelFromAnotherThreadReturnsTheTextSoFar) {
  std::thread canceller([this] {
    events_.wait_for_first_token();
    state_.stops.stop();
  });
  auto reply = run_generation(request(100000), generation_env());
  canceller.join();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->text.empty());
  EXPECT_EQ(reply->text, events_.joined());
  EXPECT_LT(events_.tokens().size(), 100000u);
  EXPECT_FALSE(reply->interrupted);
}

TEST_F(GenerationTest, AnEarlierCancelDoesNotStopTheNextGeneration) {
  state_.stops.stop();
  auto reply = run_generation(request(5), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->text.empty());
  EXPECT_FALSE(reply->interrupted);
}

// A stop or a model change that arrives after the command but before its
// generation has started (its ticket taken, the work still queued) applies
// to that generation; a later command is not touched.
TEST_F(GenerationTest, AStopBeforeTheGenerationStartsAppliesToIt) {
  struct Case {
    const char* name;
    void (GenerationStops::*request)();
    bool interrupted;
  };
  for (const Case& c : {Case{"stop", &GenerationStops::stop, false},
                        Case{"model change", &GenerationStops::interrupt, true}}) {
    GenerateRequest asked = request(50);
    asked.ticket = state_.stops.take_ticket();
    (state_.stops.*c.request)();
    auto reply = run_generation(asked, generation_env());
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->text, "") << c.name;
    EXPECT_EQ(reply->interrupted, c.interrupted) << c.name;
    GenerateRequest next = request(5);
    next.ticket = state_.stops.take_ticket();
    auto answered = run_generation(next, generation_env());
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_FALSE(answered->text.empty()) << c.name;
    EXPECT_FALSE(answered->interrupted) << c.name;
  }
  EXPECT_TRUE(events_.tokens().size() <= 5 * 2);
}

TEST_F(GenerationTest, AModelChangeDuringTheAnswerReturnsTheWordsSoFarAsCut) {
  std::thread changer([this] {
    events_.wait_for_first_token();
    state_.stops.interrupt();
  });
  auto reply = run_generation(request(100000), generation_env());
  changer.join();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->text.empty());
  EXPECT_EQ(reply->text, events_.joined());
  EXPECT_TRUE(reply->interrupted);
}

TEST_F(GenerationTest, FailureToLoadIsTheResult) {
  GenerationEnv env = generation_env();
  env.ensure_model_loaded = [] {
    return std::expected<void, std::string>(std::unexpected("нет сети"));
  };
  auto reply = run_generation(request(5), env);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "нет сети");
}

TEST_F(GenerationTest, ModelUnloadedBeforeTheLockIsTaken) {
  GenerationEnv env = generation_env();
  LlamaModelPtr taken;
  env.ensure_model_loaded = [&]() -> std::expected<void, std::string> {
    auto slot = model_slot().lock();
    taken = std::move(**slot);  // an unload that slipped in after loading
    return {};
  };
  auto reply = run_generation(request(5), env);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "модель была выгружена во время генерации");
  *model_slot().lock().value() = std::move(taken);
}

TEST_F(GenerationTest, EmitFailuresDoNotStopTheAnswer) {
  AppState throwing([](std::string_view, const nlohmann::ordered_json&) {
    throw std::runtime_error("window closed");
  });
  GenerationEnv env = generation_env();
  GenerationEnv failing{throwing, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
  auto reply = run_generation(request(5), failing);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->text.empty());
}

TEST_F(GenerationTest, ConcurrentGenerationsRunOneAfterTheOther) {
  std::mutex mutex;
  std::vector<std::thread::id> emitters;
  AppState recording([&](std::string_view, const nlohmann::ordered_json&) {
    std::lock_guard lock(mutex);
    emitters.push_back(std::this_thread::get_id());
  });
  GenerationEnv env = generation_env();
  GenerationEnv shared{recording, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
  std::vector<std::expected<GeneratedAnswer, std::string>> replies(2);
  std::thread first([&] { replies[0] = run_generation(request(8), shared); });
  std::thread second([&] { replies[1] = run_generation(request(8), shared); });
  first.join();
  second.join();
  ASSERT_TRUE(replies[0].has_value() && replies[1].has_value());
  EXPECT_EQ(replies[0]->text, replies[1]->text);
  // Each answer's events form one unbroken run.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < emitters.size(); ++i) switches += emitters[i] != emitters[i - 1];
  EXPECT_EQ(switches, 1u);
}

TEST_F(GenerationTest, PassagesEventPrecedesTheFirstTokenAndNamesThePromptsPassages) {
  struct Case {
    const char* name;
    std::vector<RetrievedPassage> passages;
    nlohmann::ordered_json expected;
  };
  const std::vector<Case> cases{
      {"two passages",
       {{"## Сроки\nЧетырнадцать дней.", {0, "Сроки", 1, "01.md#Сроки"}},
        {"## Чек\nНе нужен.", {3, "Чек", 0, "04.md#Чек"}}},
       nlohmann::ordered_json::parse(
           R"([{"document":0,"heading":"Сроки","position":1,"section":"01.md#Сроки"},
               {"document":3,"heading":"Чек","position":0,"section":"04.md#Чек"}])")},
      {"nothing found", {}, nlohmann::ordered_json::array()},
  };
  for (const Case& c : cases) {
    EventLog log;
    AppState state([&log](std::string_view name, const nlohmann::ordered_json& payload) {
      log.record(name, payload);
    });
    passages_ = c.passages;
    GenerationEnv env = generation_env();
    GenerationEnv recorded{state, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
    auto reply = run_generation(request(6), recorded);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const std::vector<std::string> names = log.names();
    ASSERT_FALSE(names.empty()) << c.name;
    EXPECT_EQ(names.front(), "generation-passages") << c.name;
    ASSERT_EQ(log.of("generation-passages").size(), 1u) << c.name;
    EXPECT_EQ(log.of("generation-passages").front(), c.expected) << c.name;
    EXPECT_EQ(reply->text, log.joined()) << c.name;
  }
}

// Checks the progress of one prompt decode: after the passages and before
// the first token, done at 0 when reading starts, then growing in steps of
// at most one micro-batch up to the same total, which is the prompt's
// length.
void expect_prompt_progress(EventLog& log, std::size_t prompt_length, const char* name) {
  const std::vector<std::string> names = log.names();
  const auto first = [&](const char* event) {
    return std::find(names.begin(), names.end(), event) - names.begin();
  };
  const auto last_progress =
      names.rend() - std::find(names.rbegin(), names.rend(), "generation-progress");
  EXPECT_LT(first("generation-passages"), first("generation-progress")) << name;
  EXPECT_LE(last_progress, first("generation-token")) << name;
  const std::vector<nlohmann::ordered_json> progress = log.of("generation-progress");
  ASSERT_GE(progress.size(), 2u) << name;
  EXPECT_EQ(progress.front()["done"], 0) << name;
  std::size_t done = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& step = progress[i];
    ASSERT_TRUE(step["done"].is_number_unsigned() && step["total"].is_number_unsigned()) << step;
    EXPECT_EQ(step["total"].get<std::size_t>(), prompt_length) << name;
    if (i > 0) EXPECT_GT(step["done"].get<std::size_t>(), done) << name;
    done = step["done"].get<std::size_t>();
  }
  EXPECT_EQ(done, prompt_length) << name;
}

std::size_t prompt_tokens(const std::vector<ChatMessage>& messages);

TEST_F(GenerationTest, ALongPromptReportsItsProgressInMicroBatchesBeforeTheFirstToken) {
  // About 1,700 tokens: several of llama.cpp's 512-token micro-batches.
  std::string question = "Вопрос:";
  for (int w = 0; w < 400; ++w) question += " налоговый вычет";
  const std::vector<ChatMessage> messages{{"user", question}};
  const std::size_t length = prompt_tokens(messages);
  ASSERT_GT(length, 1024u);
  struct Case {
    const char* name;
    std::uint32_t max_tokens;
  };
  // A second run restores the saved opening and still counts it as read;
  // without a budget no token follows, but the prompt is still read.
  for (const Case& c :
       {Case{"once", 4}, Case{"again, the opening restored", 4}, Case{"no budget", 0}}) {
    conversation_state().clear();  // so the prompt is read, not continued
    EventLog log;
    AppState state([&log](std::string_view name, const nlohmann::ordered_json& payload) {
      log.record(name, payload);
    });
    GenerationEnv env = generation_env();
    GenerationEnv recorded{state, env.env, env.ensure_model_loaded, nullptr, env.prompt_texts};
    auto reply = run_generation(GenerateRequest{messages, c.max_tokens}, recorded);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    expect_prompt_progress(log, length, c.name);
    EXPECT_GE(log.of("generation-progress").size(), 4u) << c.name;
  }
  // The same question again continues the last answer's state: all but the
  // open assistant turn is in place, and one step reads the rest.
  EventLog log;
  AppState state([&log](std::string_view name, const nlohmann::ordered_json& payload) {
    log.record(name, payload);
  });
  GenerationEnv env = generation_env();
  GenerationEnv recorded{state, env.env, env.ensure_model_loaded, nullptr, env.prompt_texts};
  ASSERT_TRUE(run_generation(GenerateRequest{messages, 4}, recorded).has_value());
  expect_prompt_progress(log, length, "continued");
  EXPECT_EQ(log.of("generation-progress").size(), 2u);
}

// A stop while the model reads a long prompt ends the answer there: the
// prompt is not read to its end, no token follows, and the answer is the
// empty text of a stopped one.
TEST_F(GenerationTest, AStopWhileThePromptIsReadEndsTheAnswerBeforeItsEnd) {
  std::string question = "Вопрос:";
  for (int w = 0; w < 400; ++w) question += " налоговый вычет";
  const std::vector<ChatMessage> messages{{"user", question}};
  const std::size_t length = prompt_tokens(messages);
  conversation_state().clear();
  EventLog log;
  AppState* self = nullptr;
  AppState state([&](std::string_view name, const nlohmann::ordered_json& payload) {
    log.record(name, payload);
    if (name == "generation-progress" && payload["done"] != 0) self->stops.stop();
  });
  self = &state;
  GenerationEnv env = generation_env();
  GenerationEnv recorded{state, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
  auto reply = run_generation(GenerateRequest{messages, 64}, recorded);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_FALSE(reply->interrupted);
  EXPECT_TRUE(log.tokens().empty());
  const auto progress = log.of("generation-progress");
  ASSERT_EQ(progress.size(), 2u);  // the start, then one micro-batch
  EXPECT_LT(progress.back()["done"].get<std::size_t>(), length);
  // The next question is read whole again, not continued from the cut one.
  EventLog next;
  AppState answering([&next](std::string_view name, const nlohmann::ordered_json& payload) {
    next.record(name, payload);
  });
  GenerationEnv again{answering, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
  auto answered = run_generation(GenerateRequest{messages, 4}, again);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  expect_prompt_progress(next, length, "after the stop");
  EXPECT_GE(next.of("generation-progress").size(), 4u);
}

// Turns of about a hundred tokens each, alternating user and assistant,
// ending with the question.
std::vector<ChatMessage> long_conversation(int turns) {
  std::vector<ChatMessage> messages;
  for (int i = 0; i < turns; ++i) {
    std::string content = "Сообщение " + std::to_string(i) + ":";
    for (int w = 0; w < 40; ++w) content += " налоговый вычет за лечение";
    messages.push_back({i % 2 == 0 ? "user" : "assistant", content});
  }
  messages.push_back({"user", "Так сколько можно вернуть?"});
  return messages;
}

std::size_t prompt_tokens(const std::vector<ChatMessage>& messages) {
  auto tokens =
      build_chat_prompt(messages, std::nullopt, std::nullopt, std::nullopt, test_texts(), kToday)
          .tokens(testing_support::shared_chat_model());
  return tokens ? tokens->size() : 0;
}

TEST_F(GenerationTest, ALongConversationKeepsItsNewestTurnsAndSaysHowManyWereDropped) {
  const std::uint64_t context = llama_model_n_ctx_train(testing_support::shared_chat_model());
  struct Case {
    std::uint32_t max_tokens;
    std::uint64_t room;  // kept free for the answer, with the 64 of headroom
  };
  std::optional<std::size_t> dropped_with_large_budget;
  for (const Case& c : std::vector<Case>{{4096, 512 + 64}, {16, 16 + 64}}) {
    EventLog log;
    // The first token is enough to know the answer started; stop there.
    AppState* self = nullptr;
    AppState state([&log, &self](std::string_view name, const nlohmann::ordered_json& payload) {
      log.record(name, payload);
      if (name == "generation-token") self->stops.stop();
    });
    self = &state;
    GenerateRequest req = request(c.max_tokens);
    req.messages = long_conversation(80);
    ASSERT_GT(prompt_tokens(req.messages), context);
    GenerationEnv env = generation_env();
    GenerationEnv recorded{state, env.env, env.ensure_model_loaded, env.retrieve, env.prompt_texts};
    auto reply = run_generation(req, recorded);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text, log.joined());
    const auto trimmed = log.of("generation-trimmed");
    ASSERT_EQ(trimmed.size(), 1u) << c.max_tokens;
    const auto dropped = trimmed.front()["dropped"].get<std::size_t>();
    ASSERT_GT(dropped, 0u);
    ASSERT_LT(dropped, req.messages.size());
    const std::vector<ChatMessage> kept(req.messages.begin() + static_cast<std::ptrdiff_t>(dropped),
                                        req.messages.end());
    EXPECT_LE(prompt_tokens(kept) + c.room, context) << c.max_tokens;
    // Nearly everything that fits is kept: three more turns would not fit.
    ASSERT_GE(dropped, 3u);
    const std::vector<ChatMessage> more(
        req.messages.begin() + static_cast<std::ptrdiff_t>(dropped - 3), req.messages.end());
    EXPECT_GT(prompt_tokens(more) + c.room, context) << c.max_tokens;
    const std::vector<std::string> names = log.names();
    EXPECT_EQ(names[0], "generation-passages");
    EXPECT_EQ(names[1], "generation-trimmed");
    if (dropped_with_large_budget) EXPECT_LT(dropped, *dropped_with_large_budget);
    dropped_with_large_budget = dropped;
  }
}

TEST_F(GenerationTest, AConversationThatFitsIsNotTrimmed) {
  GenerateRequest req = request(8);
  req.messages = long_conversation(6);
  auto reply = run_generation(req, generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(events_.of("generation-trimmed").empty());
}

TEST_F(GenerationTest, AQuestionThatAloneCannotFitFailsInRussian) {
  GenerateRequest req = request(8);
  std::string huge;
  for (int i = 0; i < 2000; ++i) huge += "налоговый вычет за лечение ";
  req.messages = {{"user", "Короткий вопрос"}, {"assistant", "Ответ"}, {"user", huge}};
  auto reply = run_generation(req, generation_env());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("Вопрос слишком длинный для этой модели")) << reply.error();
  EXPECT_TRUE(events_.tokens().empty());
  EXPECT_TRUE(events_.of("generation-trimmed").empty());
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Long questions are refused before retrieval, the rewrite or the prompt
// read them whole: far beyond the bound at once, nearer it by counting in
// slices. Markers in them are text and cost no more than other text.
TEST_F(GenerationTest, LongQuestionsAreRefusedBeforeTheQuestionContext) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"200,000 markers", repeated("<|im_start|>", 200000)},
      {"text past the byte bound", std::string(16u << 20, 'a')},
      {"text counted in slices", repeated("вычет ", 60000)},
      {"one word counted in slices", repeated("вычет", 60000)},
  };
  for (const auto& [name, question] : cases) {
    int retrievals = 0;
    GenerationEnv env = generation_env();
    env.retrieve = [&retrievals](const std::vector<std::string>&) {
      ++retrievals;
      return std::vector<RetrievedPassage>{};
    };
    GenerateRequest req = request(8);
    req.messages = {{"user", question}};
    auto reply = run_generation(req, env);
    ASSERT_FALSE(reply.has_value()) << name;
    EXPECT_TRUE(reply.error().starts_with("Вопрос слишком длинный для этой модели")) << name;
    EXPECT_EQ(retrievals, 0) << name;
  }
  EXPECT_TRUE(events_.tokens().empty());
}

// A stop that comes while the model loads ends the generation before the
// long question is read at all.
TEST_F(GenerationTest, AStopWhileTheModelLoadsEndsTheGenerationBeforeItsPrompt) {
  GenerationEnv env = generation_env();
  env.ensure_model_loaded = [this]() -> std::expected<void, std::string> {
    state_.stops.stop();
    return {};
  };
  GenerateRequest req = request(8);
  req.messages = {{"user", repeated("вычет ", 60000)}};
  auto reply = run_generation(req, env);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_FALSE(reply->interrupted);
}

// Answers with a draft model beside the chat model. Two drafts: the chat
// model itself, whose proposals the chat model nearly always keeps, so long
// runs are kept and the answer's end and budget fall inside a round; and a
// model of other weights, whose proposals are mostly turned down.
class SpeculativeGenerationTest : public GenerationTest {
 protected:
  void TearDown() override {
    unload_draft();
    GenerationTest::TearDown();
  }

  // Every proposal counts, however unsure the draft is: random weights
  // are seldom sure.
  static void use_draft(const char* file) {
    auto chat = model_slot().lock();
    ASSERT_TRUE(chat.has_value());
    load_draft_for((**chat).get(), fixture(file), std::nullopt);
    auto draft = draft_slot().lock();
    ASSERT_TRUE(draft && (*draft)->model) << file;
    (*draft)->least_probability = 0.0f;
  }

  void set_fast_answers(bool on) {
    std::ofstream(dir_ / "settings.json") << (on ? R"({"fastAnswers":true})" : "{}");
  }

  struct Answer {
    std::string text;
    std::vector<nlohmann::ordered_json> pieces;
  };
  // One answer and the pieces it emitted.
  Answer answer(const GenerateRequest& asked, bool fast) {
    set_fast_answers(fast);
    const std::size_t before = events_.tokens().size();
    auto reply = run_generation(asked, generation_env());
    EXPECT_TRUE(reply.has_value()) << reply.error();
    if (!reply) return {};
    const auto all = events_.tokens();
    return {reply->text, {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}};
  }
};

// Greedy answers are the plain loop's token for token. A seeded answer
// draws the same random numbers, but from logits of several positions
// decoded at once, which differ from one position's in the last bits: on
// this model's flat distributions an answer may part from the plain one
// after some tokens; it still repeats with its seed.
TEST_F(SpeculativeGenerationTest, GreedyAnswersAreThePlainLoopsTokenForToken) {
  for (const char* draft : {"tiny-chat.gguf", "tiny-draft.gguf"}) {
    use_draft(draft);
    const std::uint64_t proposed = speculative_totals().proposed;
    const std::uint64_t kept = speculative_totals().kept;
    for (std::uint32_t budget : {1u, 2u, 3u, 9u, 60u, 200u}) {
      SCOPED_TRACE(std::string(draft) + ", " + std::to_string(budget) + " tokens");
      const Answer plain = answer(request(budget), false);
      const Answer fast = answer(request(budget), true);
      EXPECT_FALSE(plain.text.empty());
      EXPECT_EQ(fast.text, plain.text);
      EXPECT_EQ(fast.pieces, plain.pieces);
    }
    // A long prompt, which the draft reads whole.
    GenerateRequest long_question = request(40);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Как вернуть товар, если чек потерялся? ";
    long_question.messages = {{"user", text}};
    EXPECT_EQ(answer(long_question, true).pieces, answer(long_question, false).pieces) << draft;
    // The draft was asked, and the chat model kept some of its own words.
    EXPECT_GT(speculative_totals().proposed, proposed) << draft;
    if (std::string(draft) == "tiny-chat.gguf") EXPECT_GT(speculative_totals().kept, kept);
    const Answer seeded = answer(request(60, 7), true);
    EXPECT_FALSE(seeded.text.empty());
    EXPECT_LE(seeded.pieces.size(), 60u);
    EXPECT_EQ(answer(request(60, 7), true).text, seeded.text) << draft;
  }
}

// A stop is seen before each token is picked, as in the plain loop: one
// asked for when the k-th piece is shown ends the answer after k pieces,
// also in the middle of a round of kept proposals.
TEST_F(SpeculativeGenerationTest, AStopEndsTheAnswerWhereThePlainLoopEndsIt) {
  use_draft("tiny-chat.gguf");
  for (std::size_t k : {1u, 2u, 5u, 11u}) {
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::to_string(k) + (fast ? " fast" : " plain"));
      set_fast_answers(fast);
      std::size_t pieces = 0;
      AppState stopping([&](std::string_view name, const nlohmann::ordered_json&) {
        if (name == "generation-token" && ++pieces == k) stopping.stops.stop();
      });
      GenerationEnv env = generation_env();
      GenerationEnv counted{stopping, env.env, env.ensure_model_loaded, env.retrieve,
                            env.prompt_texts};
      auto reply = run_generation(request(200), counted);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(pieces, k);
      EXPECT_FALSE(reply->interrupted);
    }
  }
}

// The user's switch and a draft that is not there: the answer is the same.
TEST_F(SpeculativeGenerationTest, WithoutAUsableDraftTheAnswerGoesThePlainWay) {
  const GenerateRequest asked = request(20);
  const Answer plain = answer(asked, false);
  const std::uint64_t proposed = speculative_totals().proposed;
  use_draft("tiny-chat.gguf");
  EXPECT_EQ(answer(asked, false).text, plain.text);
  EXPECT_EQ(speculative_totals().proposed, proposed);
  {
    auto chat = model_slot().lock();
    ASSERT_TRUE(chat.has_value());
    load_draft_for((**chat).get(), fixture("truncated.gguf"), std::nullopt);
  }
  EXPECT_EQ(answer(asked, true).text, plain.text);
  EXPECT_EQ(speculative_totals().proposed, proposed);
}

TEST(ContextSize, IsThePromptPlusBudgetPlus64AtLeast2048) {
  struct Case {
    std::size_t prompt;
    std::uint32_t budget;
    std::uint32_t size;
  };
  for (const Case& c : std::vector<Case>{{1000, 512, 2048},
                                         {3000, 1024, 4088},
                                         {0, 0, 2048},
                                         {1984, 0, 2048},
                                         {1985, 0, 2049},
                                         {0, 2147483583u, 2147483647u}}) {
    auto size = context_size_for(c.prompt, c.budget);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, c.size) << c.prompt << " + " << c.budget;
  }
}

TEST(ContextSize, ASumBeyondTheContextLimitFailsInsteadOfWrapping) {
  auto wrapped = context_size_for(10, 4294967295u);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error(),
            "context size overflow: 10 prompt tokens + 4294967295 + 64 exceed 2147483647");
  auto just_over = context_size_for(0, 2147483584u);
  ASSERT_FALSE(just_over.has_value());
  EXPECT_EQ(just_over.error(),
            "context size overflow: 0 prompt tokens + 2147483584 + 64 exceed 2147483647");
}

}  // namespace
}  // namespace ardimon
