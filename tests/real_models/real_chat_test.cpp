// The real small chat model through the development server, the way the
// window uses it: placed as the small tier's file, loaded by the app's own
// path, asked a Russian question, answering from the reference's section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devserver_harness.h"
#include "real_models.h"

namespace ardimon::e2e {
namespace {

// Letters of the Cyrillic alphabet among all letters of `text` (UTF-8).
double cyrillic_share(const std::string& text) {
  std::size_t cyrillic = 0, latin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c == 0xD0 || c == 0xD1) && i + 1 < text.size()) {
      ++cyrillic;
      ++i;
    } else if (std::isalpha(c)) {
      ++latin;
    }
  }
  return cyrillic + latin == 0 ? 0.0 : static_cast<double>(cyrillic) / (cyrillic + latin);
}

bool wait_ready(DevServer& server) {
  for (int attempt = 0; attempt < 1200; ++attempt) {
    auto status = server.invoke("get_model_status");
    if (status.ok() && status.value().at("state") == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(RealChatModel, AnswersARussianQuestionFromTheReferenceThroughTheApp) {
  auto model = real::model_path(std::getenv("ARDIMON_CHAT_ROLE") ? std::getenv("ARDIMON_CHAT_ROLE") : "small");
  ASSERT_FALSE(model.empty());
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "models");
  std::ofstream(home.data_dir() / "settings.json") << R"({"modelTier":"small"})";
  std::filesystem::copy_file(model, home.data_dir() / "models" / "model-s.gguf");
  DevServer server(home.path(), {"--model-server", "https://127.0.0.1:9/"});
  EventLog events(server, server.token());
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(wait_ready(server));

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
  // The model read its passages and wrote its own text, not the fallback
  // of the reference alone.
  EXPECT_GT(cyrillic_share(answer), 0.5) << answer;
}

}  // namespace
}  // namespace ardimon::e2e
