// The development server with a real (tiny, generated) chat model installed
// as the small tier's file: model status events, retries, update_model, and
// answers streamed as events.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <sys/wait.h>

#include <csignal>

#include "devserver_harness.h"

namespace ardimon::e2e {
namespace {

const std::vector<std::string> kNoModelServer{"--model-server", "https://127.0.0.1:9/"};

Json question(const std::string& text) {
  return Json::array({{{"role", "user"}, {"content", text}}});
}

Json generate_args(const std::string& text, std::uint32_t max_tokens,
                   std::optional<std::uint32_t> seed = std::nullopt) {
  Json args{{"messages", question(text)}, {"maxTokens", max_tokens}};
  if (seed) args["seed"] = *seed;
  return args;
}

std::string joined_tokens(const std::vector<Event>& events) {
  std::string text;
  for (const auto& event : named(events, "generation-token"))
    text += event.payload.get<std::string>();
  return text;
}

std::size_t count_named(const std::vector<Event>& events, const std::string& name,
                        const Json& payload) {
  std::size_t count = 0;
  for (const auto& event : named(events, name)) count += event.payload == payload ? 1 : 0;
  return count;
}

// The events from position `first` on.
std::vector<Event> since(const std::vector<Event>& events, std::size_t first) {
  return {events.begin() + static_cast<std::ptrdiff_t>(std::min(first, events.size())),
          events.end()};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ModelTest : public ::testing::Test {
 protected:
  // The server starts without a model file, so its own first preparation
  // fails (no model server to download from); the file is then put in place
  // and a retry loads it while the event stream is already open. That way
  // every event the tests look at comes after the subscription.
  void SetUp() override {
    write_file(home.data_dir() / "settings.json", R"({"modelTier":"small"})");
    server = std::make_unique<DevServer>(home.path(), kNoModelServer);
    events = std::make_unique<EventLog>(*server, server->token());
    ASSERT_TRUE(events->wait_connected());
    ASSERT_TRUE(wait_state("failed"));
    std::filesystem::create_directories(home.data_dir() / "models");
    std::filesystem::copy_file(std::filesystem::path(ARDIMON_FIXTURE_DIR) / "tiny-chat.gguf",
                               home.data_dir() / "models" / "model-s.gguf");
    ASSERT_TRUE(server->invoke("retry_model_load").ok());
    ASSERT_TRUE(events->wait_until([](const auto& all) {
      return count_named(all, "model-status", Json{{"state", "ready"}}) == 1;
    }));
  }

  // Waits until the status command answers `state`.
  bool wait_state(const std::string& state) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      auto status = server->invoke("get_model_status");
      if (status.ok() && status.value().at("state") == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::future<InvokeReply> generate_async(const Json& args) {
    return std::async(std::launch::async,
                      [this, args] { return server->invoke("generate", args); });
  }

  // Waits until the stream carries at least `count` token events in total.
  bool wait_tokens(std::size_t count) {
    return events->wait_until(
        [count](const auto& all) { return named(all, "generation-token").size() >= count; });
  }

  TempHome home;
  std::unique_ptr<DevServer> server;
  std::unique_ptr<EventLog> events;
};

// An older copy (or a hand) installed a file that aborts llama.cpp's loader:
// the run that loads it dies, and the next start sets it aside instead of
// dying again, says so and answers from the reference.
TEST(ModelThatEndsTheProgram, IsSetAsideAtTheNextStartInsteadOfEndingItAgain) {
  TempHome home;
  write_file(home.data_dir() / "settings.json", R"({"modelTier":"small"})");
  const auto models = home.data_dir() / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(std::filesystem::path(ARDIMON_FIXTURE_DIR) / "repeated-token.gguf",
                             models / "model-s.gguf");

  auto first = run_until_it_ends(home.path(), kNoModelServer, std::chrono::seconds(120));
  ASSERT_TRUE(first.has_value()) << "the first run did not load the model";
  EXPECT_TRUE(WIFSIGNALED(*first) && WTERMSIG(*first) == SIGABRT) << *first;

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start after the crash" : "one start later");
    DevServer server(home.path(), kNoModelServer);
    Json status;
    for (int attempt = 0; attempt < 1200; ++attempt) {
      auto reply = server.invoke("get_model_status");
      ASSERT_TRUE(reply.ok());
      status = reply.value();
      if (status.at("state") == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status.at("state"), "failed") << status.dump();
    const std::string error = status.at("error");
    if (start == 0) {
      EXPECT_TRUE(error.starts_with("Модель остановила программу при прошлом запуске")) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(models / "model-s.gguf"));
    EXPECT_TRUE(std::filesystem::exists(models / "model-s.gguf.set-aside"));
    EXPECT_TRUE(server.invoke("search_knowledge", {{"query", "возврат товара"}}).ok());
    EXPECT_EQ(server.stop(), 0);
  }
}

const Json kLoading{{"state", "loading"}};
const Json kReady{{"state", "ready"}};

TEST_F(ModelTest, RetryPublishesLoadingThenReady) {
  std::size_t before = events->events().size();
  ASSERT_TRUE(server->invoke("retry_model_load").ok());
  ASSERT_TRUE(events->wait_until([&](const auto& all) {
    return count_named(since(all, before), "model-status", kReady) >= 1;
  }));
  auto statuses = named(since(events->events(), before), "model-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload, kLoading);
  EXPECT_EQ(statuses[1].payload, kReady);
  auto status = server->invoke("get_model_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), kReady);
}

TEST_F(ModelTest, TwoQuickRetriesGiveTwoReadyStatuses) {
  std::size_t before = events->events().size();
  ASSERT_TRUE(server->invoke("retry_model_load").ok());
  ASSERT_TRUE(server->invoke("retry_model_load").ok());
  ASSERT_TRUE(events->wait_until([&](const auto& all) {
    return count_named(since(all, before), "model-status", kReady) >= 2;
  }));
  auto after = since(events->events(), before);
  EXPECT_EQ(count_named(after, "model-status", kLoading), 2u);
  EXPECT_EQ(count_named(after, "model-status", kReady), 2u);
}

TEST_F(ModelTest, UpdateModelKeepsTheInstalledFilesAndTheStatus) {
  const auto models = home.data_dir() / "models";
  write_file(models / "model-s.source", R"({"tier":"small","file":"model-s.gguf","hash":""})");
  auto reply = server->invoke("update_model");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply.value().is_null());
  EXPECT_TRUE(std::filesystem::exists(models / "model-s.gguf"));
  EXPECT_TRUE(std::filesystem::exists(models / "model-s.source"));
  auto status = server->invoke("get_model_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), kReady);
  auto update = server->invoke("get_model_update");
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(update.value().is_null());
}

// The passages an answer used come first, once, and are the sections the
// reference search gives for the same question.
TEST_F(ModelTest, PassagesPrecedeTheFirstTokenAndAreWhatTheReferenceFinds) {
  const std::string question = "Как вернуть товар надлежащего качества в течение 14 дней?";
  auto reply = server->invoke("generate", generate_args(question, 8, 3));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(events->wait_until([&](const auto& all) {
    return joined_tokens(all).size() >= reply.value().get<std::string>().size();
  }));
  const auto all = events->events();
  std::vector<std::string> order;
  for (const auto& event : all) {
    if (event.name == "generation-passages" || event.name == "generation-token") {
      order.push_back(event.name);
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "generation-passages");
  EXPECT_EQ(std::count(order.begin(), order.end(), "generation-passages"), 1);
  const auto passages = named(all, "generation-passages").front().payload;
  ASSERT_TRUE(passages.is_array());
  ASSERT_FALSE(passages.empty());
  // The answer also searches with its rewritten question, so its passages
  // are among the sections found for the question itself or the rewrite.
  auto found = server->invoke("search_knowledge", {{"query", question}});
  ASSERT_TRUE(found.ok()) << found.error();
  const auto sections = found.value()["sections"];
  ASSERT_FALSE(sections.empty());
  bool shared = false;
  for (const auto& passage : passages) {
    EXPECT_EQ(passage.size(), 4u) << passage;
    for (const auto& section : sections) {
      shared |= section["document"] == passage["document"] &&
                section["position"] == passage["position"] &&
                section["heading"] == passage["heading"] &&
                section["section"] == passage["section"];
    }
  }
  EXPECT_TRUE(shared) << passages << "\n" << found.value();
}

TEST_F(ModelTest, TheReplyIsTheConcatenationOfTheTokenEvents) {
  auto reply = server->invoke("generate", generate_args("Как вернуть товар?", 24, 7));
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::string answer = reply.value();
  ASSERT_TRUE(events->wait_until(
      [&](const auto& all) { return joined_tokens(all).size() >= answer.size(); }));
  EXPECT_EQ(joined_tokens(events->events()), answer);
}

TEST_F(ModelTest, ZeroTokensGiveAnEmptyAnswerAndNoEvent) {
  auto reply = server->invoke("generate", generate_args("Привет", 0));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), "");
  // A later answer's first event shows the stream is flowing; none came before it.
  auto next = server->invoke("generate", generate_args("Привет", 4, 1));
  ASSERT_TRUE(next.ok()) << next.error();
  if (next.value() == "") GTEST_SKIP() << "the model ended at once; nothing to compare";
  // The event stream may still be behind the reply: wait for the whole
  // answer's pieces before comparing.
  const std::string answer = next.value().get<std::string>();
  ASSERT_TRUE(events->wait_until(
      [&](const auto& all) { return joined_tokens(all).size() >= answer.size(); }));
  EXPECT_EQ(joined_tokens(events->events()).substr(0, answer.size()), answer);
}

TEST_F(ModelTest, TheSameSeedGivesTheSameAnswer) {
  auto first = server->invoke("generate", generate_args("Что такое НДФЛ?", 16, 1234));
  auto second = server->invoke("generate", generate_args("Что такое НДФЛ?", 16, 1234));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(first.value(), second.value());
}

TEST_F(ModelTest, NullOptionalsBehaveAsAbsent) {
  auto absent = server->invoke("generate", generate_args("Вопрос", 8));
  auto nulls = generate_args("Вопрос", 8);
  nulls["seed"] = nullptr;
  nulls["assistantId"] = nullptr;
  auto with_nulls = server->invoke("generate", nulls);
  ASSERT_TRUE(absent.ok()) << absent.error();
  ASSERT_TRUE(with_nulls.ok()) << with_nulls.error();
  EXPECT_EQ(absent.value(), with_nulls.value()) << "both are greedy";
}

TEST_F(ModelTest, ANulByteInAMessageFails) {
  auto reply = server->invoke("generate", generate_args(std::string("до\0после", 15), 8));
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.error().starts_with("nul byte found in provided data at position: "))
      << reply.body.dump();
}

TEST_F(ModelTest, WronglyTypedMaxTokensFails) {
  auto reply = server->invoke("generate", {{"messages", question("x")}, {"maxTokens", -1}});
  EXPECT_EQ(reply.error(),
            "invalid args `maxTokens` for command `generate`: expected an unsigned 32-bit integer");
}

TEST_F(ModelTest, CancelReturnsTheTextSoFarAndNoEventFollows) {
  auto pending = generate_async(generate_args("Расскажите подробно", 4000, 99));
  ASSERT_TRUE(wait_tokens(1));
  ASSERT_TRUE(server->invoke("cancel_generation").ok());
  auto reply = pending.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::string answer = reply.value();
  EXPECT_FALSE(answer.empty());
  // A zero-token answer after it emits nothing itself; by the time it has
  // replied, any late event of the cancelled answer would have been sent.
  ASSERT_TRUE(server->invoke("generate", generate_args("x", 0)).ok());
  ASSERT_TRUE(events->wait_until(
      [&](const auto& all) { return joined_tokens(all).size() >= answer.size(); }));
  EXPECT_EQ(joined_tokens(events->events()), answer);
}

TEST_F(ModelTest, OverlappingAnswersRunOneAfterTheOther) {
  auto first = generate_async(generate_args("Первый вопрос", 32, 1));
  auto second = generate_async(generate_args("Второй вопрос", 32, 2));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  std::string one = a.value();
  std::string two = b.value();
  ASSERT_TRUE(events->wait_until(
      [&](const auto& all) { return joined_tokens(all).size() >= one.size() + two.size(); }));
  std::string streamed = joined_tokens(events->events());
  EXPECT_TRUE(streamed == one + two || streamed == two + one) << "the pieces were interleaved";
}

TEST_F(ModelTest, ReloadDuringAnAnswerStopsIt) {
  auto pending = generate_async(generate_args("Расскажите подробно", 4000, 5));
  ASSERT_TRUE(wait_tokens(1));
  auto reload = server->invoke("reload_model");
  ASSERT_TRUE(reload.ok()) << reload.error();
  auto reply = pending.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_LT(named(events->events(), "generation-token").size(), 4000u);
  ASSERT_TRUE(events->wait_until(
      [](const auto& all) { return count_named(all, "model-status", kReady) >= 1; }));
  EXPECT_TRUE(wait_state("ready"));
}

}  // namespace
}  // namespace ardimon::e2e
