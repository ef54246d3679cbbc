// The real small chat model through the development server, the way the
// window uses it: placed as the small tier's file, loaded by the app's own
// path (its trial included), asked a Russian question, answering from the
// reference's section.
#include <gtest/gtest.h>

#include <chrono>

#include "devserver_harness.h"
#include "real_models.h"

namespace ardimon::e2e {
namespace {

// Whether `text` is well-formed UTF-8.
bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(RealChatModel, AnswersARussianQuestionFromTheReferenceThroughTheApp) {
  TempHome home;
  ASSERT_TRUE(real::install_small_model(home));
  DevServer server(home.path(), {"--model-server", "https://127.0.0.1:9/"});
  EventLog events(server, server.token());
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(real::wait_ready(server, std::chrono::seconds(120)));

  const std::string question = "Сколько дней есть, чтобы вернуть вещь, заказанную в интернете?";
  Json args{{"messages", Json::array({{{"role", "user"}, {"content", question}}})},
            {"maxTokens", 96},
            {"seed", 1}};
  auto reply = server.invoke("generate", args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const std::string answer = reply.value();
  std::cout << "answer: " << answer << "\n";
  EXPECT_FALSE(answer.empty());

  ASSERT_TRUE(events.wait_until(
      [](const auto& all) { return !named(all, "generation-passages").empty(); }));
  const auto passages = named(events.events(), "generation-passages").front().payload;
  bool found = false;
  for (const auto& passage : passages) {
    found |= passage["heading"].get<std::string>().find("интернет-магазин") != std::string::npos;
  }
  EXPECT_TRUE(found) << passages;
  // The model's own pieces, whole characters, with none of its chat
  // markers let through (the stand-in model writes poor Russian, so what it
  // says is measured by the answer evaluation, not asserted here).
  EXPECT_TRUE(valid_utf8(answer)) << answer;
  EXPECT_EQ(answer.find("<|im_"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("<|endoftext|>"), std::string::npos) << answer;

  // The same question and seed again continue the saved state of the first
  // answer's prompt, and answer alike.
  auto again = server.invoke("generate", args);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), answer);
  // A follow-up right after that answer (continuing its state, when its
  // passages are the same) answers as the same conversation read afresh,
  // after another question's answer has taken the saved state's place.
  Json follow_up = args;
  follow_up["messages"] = Json::array({{{"role", "user"}, {"content", question}},
                                       {{"role", "assistant"}, {"content", answer}},
                                       {{"role", "user"}, {"content", "А если вещь с браком?"}}});
  follow_up["maxTokens"] = 48;
  auto continued = server.invoke("generate", follow_up);
  ASSERT_TRUE(continued.ok()) << continued.error();
  Json other = args;
  other["messages"] =
      Json::array({{{"role", "user"}, {"content", "Как получить налоговый вычет?"}}});
  other["maxTokens"] = 8;
  ASSERT_TRUE(server.invoke("generate", other).ok());
  auto fresh = server.invoke("generate", follow_up);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(continued.value(), fresh.value());
}

}  // namespace
}  // namespace ardimon::e2e
