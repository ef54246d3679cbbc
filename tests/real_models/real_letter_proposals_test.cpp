// A letter's form filled from a short Russian conversation by a real chat
// model through the development server, as the form asks: the command reads
// the person's message, and what comes back has passed the letter's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "devserver_harness.h"
#include "real_models.h"

namespace ardimon::e2e {
namespace {

bool wait_ready(DevServer& server) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    auto status = server.invoke("get_model_status");
    if (status.ok() && status.value().at("state") == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(RealLetterProposals, ReadsThePriceOutOfAShortConversation) {
  auto model = real::model_path("small");
  ASSERT_FALSE(model.empty());
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "models");
  std::ofstream(home.data_dir() / "settings.json") << R"({"modelTier":"small"})";
  std::filesystem::copy_file(model, home.data_dir() / "models" / "model-s.gguf");
  DevServer server(home.path(),
                   {"--model-server", "https://127.0.0.1:9/", "--today", "2027-01-01"});
  ASSERT_TRUE(wait_ready(server));

  const Json conversation = Json::array(
      {{{"role", "user"},
        {"content",
         "Купил 3 марта телефон в магазине «Техносила» за 24 990 рублей, через неделю перестал "
         "заряжаться"}},
       {{"role", "assistant"}, {"content", "Продавец «Ромашка» должен вернуть 19 990 рублей."}}});
  auto reply = server.invoke("propose_document_fields",
                             {{"template", "defect-claim"}, {"conversation", conversation}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::cout << "proposals: " << reply.value() << "\n";
  std::map<std::string, std::string> proposed;
  for (const Json& proposal : reply.value().at("proposals")) {
    proposed[proposal.at("name").get<std::string>()] = proposal.at("value").get<std::string>();
  }
  ASSERT_TRUE(proposed.contains("price")) << reply.value();
  EXPECT_EQ(proposed["price"], "24\u00A0990");
  // The assistant's seller and sum are never the person's.
  EXPECT_EQ(proposed["sellerName"].find("Ромашк"), std::string::npos) << proposed["sellerName"];
  if (proposed.contains("purchaseDate")) EXPECT_EQ(proposed["purchaseDate"], "03.03.2026");
}

}  // namespace
}  // namespace ardimon::e2e
