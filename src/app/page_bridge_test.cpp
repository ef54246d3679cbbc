#include "app/page_bridge.h"

#include <gtest/gtest.h>

namespace ardimon {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(AsciiJson, EscapesEverythingOutsideAscii) {
  struct Case {
    nlohmann::ordered_json value;
    const char* expected;
  };
  for (const auto& [value, expected] : {
           Case{"Привет", R"("\u041f\u0440\u0438\u0432\u0435\u0442")"},
           Case{"a😀b", R"("a\ud83d\ude00b")"},
           Case{"line\nquote\"back\\", R"("line\nquote\"back\\")"},
           Case{nlohmann::ordered_json{{"state", "failed"}, {"error", "ошибка"}},
                R"({"state":"failed","error":"\u043e\u0448\u0438\u0431\u043a\u0430"})"},
           Case{nullptr, "null"},
       }) {
    std::string text = ascii_json(value);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(is_ascii(text));
    EXPECT_EQ(nlohmann::ordered_json::parse(text), value) << "the page reads the same value back";
  }
}

// Invalid UTF-8 (which no backend text should hold) still gives a script.
TEST(AsciiJson, ReplacesInvalidUtf8) {
  std::string text = ascii_json(std::string("ok\xff"));
  EXPECT_EQ(text, R"("ok\ufffd")");
}

TEST(ReplyScript, SettlesThePromiseOfTheCall) {
  EXPECT_EQ(reply_script(7, CommandResult(nlohmann::ordered_json("Да"))),
            R"(window.__ardimon_bridge_host.reply(7, true, "\u0414\u0430");)");
  EXPECT_EQ(reply_script(8, CommandResult(nullptr)),
            "window.__ardimon_bridge_host.reply(8, true, null);");
  EXPECT_EQ(
      reply_script(9, std::unexpected(std::string("URL не разрешён"))),
      R"(window.__ardimon_bridge_host.reply(9, false, "URL \u043d\u0435 \u0440\u0430\u0437\u0440\u0435\u0448\u0451\u043d");)");
}

TEST(EventScript, CarriesNameAndPayload) {
  EXPECT_EQ(event_script("generation-token", "ё"),
            R"(window.__ardimon_bridge_host.event("generation-token", "\u0451");)");
  EXPECT_EQ(event_script("model-status", nlohmann::ordered_json{{"state", "ready"}}),
            R"(window.__ardimon_bridge_host.event("model-status", {"state":"ready"});)");
}

TEST(BridgeCallParsing, ReadsIdNameAndArgs) {
  auto call = parse_bridge_call(R"({"id": 3, "name": "save_profile", "args": {"data": "x"}})");
  ASSERT_TRUE(call.has_value()) << call.error().text;
  EXPECT_EQ(call->id, 3u);
  EXPECT_EQ(call->name, "save_profile");
  EXPECT_EQ(call->args, nlohmann::json({{"data", "x"}}));

  auto without_args = parse_bridge_call(R"({"id": 4, "name": "get_model_status"})");
  ASSERT_TRUE(without_args.has_value());
  EXPECT_TRUE(without_args->args.is_object());
  EXPECT_TRUE(without_args->args.empty());
}

TEST(BridgeCallParsing, RefusesMalformedCalls) {
  struct Case {
    const char* message;
    std::optional<std::uint64_t> reply_id;
    const char* text;
  };
  for (const auto& [message, reply_id, text] : {
           Case{"not json", std::nullopt, "malformed bridge message"},
           Case{"[1, 2]", std::nullopt, "malformed bridge message"},
           Case{R"({"name": "x"})", std::nullopt, "bridge message without an id"},
           Case{R"({"id": -1, "name": "x"})", std::nullopt, "bridge message without an id"},
           Case{R"({"id": "1", "name": "x"})", std::nullopt, "bridge message without an id"},
           Case{R"({"id": 1})", 1u, "bridge message without a command name"},
           Case{R"({"id": 2, "name": "save_settings", "args": [1]})", 2u,
                "invalid args for command `save_settings`: expected a JSON object"},
           Case{R"({"id": 5, "name": "generate", "args": null})", 5u,
                "invalid args for command `generate`: expected a JSON object"},
       }) {
    auto call = parse_bridge_call(message);
    ASSERT_FALSE(call.has_value()) << message;
    EXPECT_EQ(call.error().reply_id, reply_id) << message;
    EXPECT_EQ(call.error().text, text) << message;
  }
}

}  // namespace
}  // namespace ardimon
