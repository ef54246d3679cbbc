// A letter's form filled from a short Russian conversation by a real chat
// model through the development server, as the form asks: the command reads
// the person's message, and what comes back has passed the letter's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "devserver_harness.h"
#include "real_models.h"

namespace ardimon::e2e {
namespace {

TEST(RealLetterProposals, ReadsThePriceOutOfAShortConversation) {
  TempHome home;
  ASSERT_TRUE(real::install_small_model(home));
  DevServer server(home.path(),
                   {"--model-server", "https://127.0.0.1:9/", "--today", "2027-01-01"});
  ASSERT_TRUE(real::wait_ready(server, std::chrono::seconds(300)));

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
