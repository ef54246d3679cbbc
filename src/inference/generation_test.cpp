#include "inference/generation.h"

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

#include "inference/prompt.h"
#include "inference/runtime.h"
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
  // The string payloads joined, in order.
  std::string joined() {
    std::string all;
    for (const auto& p : payloads()) all += p.get<std::string>();
    return all;
  }
  void wait_for_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !payloads_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<nlohmann::ordered_json> payloads_;
};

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
  std::vector<std::string> passages_;
  std::vector<std::string> retrieved_queries_;
};

TEST_F(GenerationTest, ReplyIsTheConcatenationOfTheEmittedPieces) {
  auto reply = run_generation(request(12), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(ensure_calls_, 1);
  EXPECT_FALSE(reply->empty());
  EXPECT_EQ(*reply, events_.joined());
  EXPECT_LE(events_.payloads().size(), 12u);
  for (const auto& name : events_.names()) EXPECT_EQ(name, "generation-token");
  for (const auto& payload : events_.payloads()) {
    ASSERT_TRUE(payload.is_string());
    EXPECT_FALSE(payload.get<std::string>().empty());
  }
  EXPECT_FALSE(retrieved_queries_.empty());
  EXPECT_EQ(retrieved_queries_.front(), "Как вернуть товар?");
}

TEST_F(GenerationTest, ZeroTokenBudgetGivesEmptyTextAndNoEvents) {
  auto reply = run_generation(request(0), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "");
  EXPECT_TRUE(events_.payloads().empty());
  EXPECT_EQ(ensure_calls_, 1);
}

TEST_F(GenerationTest, GreedyAndSeededAnswersRepeat) {
  auto greedy_a = run_generation(request(10), generation_env());
  auto greedy_b = run_generation(request(10), generation_env());
  ASSERT_TRUE(greedy_a.has_value() && greedy_b.has_value());
  EXPECT_EQ(*greedy_a, *greedy_b);
  auto seeded_a = run_generation(request(10, 42), generation_env());
  auto seeded_b = run_generation(request(10, 42), generation_env());
  ASSERT_TRUE(seeded_a.has_value() && seeded_b.has_value());
  EXPECT_EQ(*seeded_a, *seeded_b);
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
  passages_ = {"Товар надлежащего качества можно вернуть в течение 14 дней."};
  std::ofstream(dir_ / "profile.json") << R"({"fullName":"Иванов Иван"})";
  auto reply = run_generation(request(6), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, events_.joined());
}

TEST_F(GenerationTest, NulInAMessageFailsWithItsIndexInThePrompt) {
  GenerateRequest req = request(4);
  req.messages.push_back({"assistant", std::string("до\0после", 15)});
  const std::string prompt =
      build_chat_prompt(req.messages, std::nullopt, std::nullopt, std::nullopt, test_texts());
  auto reply = run_generation(req, generation_env());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "nul byte found in provided data at position: " + std::to_string(prompt.find('\0')));
  EXPECT_TRUE(events_.payloads().empty());
}

TEST_F(GenerationTest, CancelFromAnotherThreadReturnsTheTextSoFar) {
  std::thread canceller([this] {
    events_.wait_for_first();
    state_.cancel_flag.store(true, std::memory_order_relaxed);
  });
  auto reply = run_generation(request(100000), generation_env());
  canceller.join();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->empty());
  EXPECT_EQ(*reply, events_.joined());
  EXPECT_LT(events_.payloads().size(), 100000u);
  // The flag is not cleared at the end; the next generation clears it.
  EXPECT_TRUE(state_.cancel_flag.load());
}

TEST_F(GenerationTest, AnEarlierCancelIsUndoneByTheNextGeneration) {
  state_.cancel_flag.store(true);
  auto reply = run_generation(request(5), generation_env());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(reply->empty());
  EXPECT_FALSE(state_.cancel_flag.load());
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
  EXPECT_FALSE(reply->empty());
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
  std::vector<std::expected<std::string, std::string>> replies(2);
  std::thread first([&] { replies[0] = run_generation(request(8), shared); });
  std::thread second([&] { replies[1] = run_generation(request(8), shared); });
  first.join();
  second.join();
  ASSERT_TRUE(replies[0].has_value() && replies[1].has_value());
  EXPECT_EQ(*replies[0], *replies[1]);
  // Each answer's events form one unbroken run.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < emitters.size(); ++i) switches += emitters[i] != emitters[i - 1];
  EXPECT_EQ(switches, 1u);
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
