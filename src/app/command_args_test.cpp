#include "app/command_args.h"

#include <gtest/gtest.h>

namespace ardimon {
namespace {

const std::string kU32Failure =
    "invalid args `maxTokens` for command `generate`: expected an unsigned 32-bit integer";

struct U32Case {
  const char* json;
  std::optional<std::uint32_t> expected;  // nothing: refused as wrongly typed
};

class U32Reading : public ::testing::TestWithParam<U32Case> {};

TEST_P(U32Reading, AcceptsOnlyWholeNumbersInRange) {
  auto args = CommandArgs::parse(std::string(R"({"maxTokens": )") + GetParam().json + "}");
  auto value = read_u32(args, "generate", "maxTokens");
  if (GetParam().expected) {
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, *GetParam().expected);
  } else {
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error(), kU32Failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, U32Reading,
    ::testing::Values(U32Case{"0", 0u}, U32Case{"1", 1u}, U32Case{"4294967295", 4294967295u},
                      U32Case{"5.0", 5u}, U32Case{"4294967295.0", 4294967295u},
                      U32Case{"-1", std::nullopt}, U32Case{"-0.5", std::nullopt},
                      U32Case{"1.5", std::nullopt}, U32Case{"4294967296", std::nullopt},
                      U32Case{"18446744073709551615", std::nullopt},
                      U32Case{"4294967296.0", std::nullopt}, U32Case{"1e300", std::nullopt},
                      U32Case{R"("5")", std::nullopt}, U32Case{"true", std::nullopt},
                      U32Case{"[5]", std::nullopt}, U32Case{R"({"n": 5})", std::nullopt}));

TEST(U32Reading, MissingOrNullRequiredFailsAsMissing) {
  for (const char* text : {"{}", R"({"maxTokens": null})"}) {
    auto value = read_u32(CommandArgs::parse(text), "generate", "maxTokens");
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(),
              "invalid args `maxTokens` for command `generate`: missing required key");
  }
}

TEST(U32Reading, OptionalTreatsNullAsAbsent) {
  for (const char* text : {"{}", R"({"seed": null})"}) {
    auto value = read_optional_u32(CommandArgs::parse(text), "generate", "seed");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_FALSE(value->has_value()) << text;
  }
  auto seven = read_optional_u32(CommandArgs::parse(R"({"seed": 7})"), "generate", "seed");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(*seven, std::optional<std::uint32_t>(7u));
  auto bad = read_optional_u32(CommandArgs::parse(R"({"seed": "7"})"), "generate", "seed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "invalid args `seed` for command `generate`: expected an unsigned 32-bit integer");
}

struct StringCase {
  const char* json;
  std::optional<std::string> expected;  // nothing: refused
  const char* failure;
};

class StringReading : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringReading, RequiresAString) {
  auto value = read_string(CommandArgs::parse(GetParam().json), "save_profile", "data");
  if (GetParam().expected) {
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, *GetParam().expected);
  } else {
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error(), GetParam().failure);
  }
}

constexpr const char* kNotString =
    "invalid args `data` for command `save_profile`: expected a string";
constexpr const char* kMissing =
    "invalid args `data` for command `save_profile`: missing required key";

INSTANTIATE_TEST_SUITE_P(
    Table, StringReading,
    ::testing::Values(StringCase{R"({"data": ""})", "", nullptr},
                      StringCase{R"({"data": "{\"a\":1}"})", R"({"a":1})", nullptr},
                      StringCase{R"({"data": "Привет", "other": 5})", "Привет", nullptr},
                      StringCase{R"({"data": {"a": 1}})", std::nullopt, kNotString},
                      StringCase{R"({"data": [1]})", std::nullopt, kNotString},
                      StringCase{R"({"data": 5})", std::nullopt, kNotString},
                      StringCase{R"({"data": false})", std::nullopt, kNotString},
                      StringCase{R"({})", std::nullopt, kMissing},
                      StringCase{R"({"Data": "x"})", std::nullopt, kMissing},
                      StringCase{R"({"data": null})", std::nullopt, kMissing}));

TEST(StringReading, OptionalTreatsNullAsAbsent) {
  for (const char* text : {"{}", R"({"assistantId": null})"}) {
    auto value = read_optional_string(CommandArgs::parse(text), "generate", "assistantId");
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->has_value()) << text;
  }
  auto bad =
      read_optional_string(CommandArgs::parse(R"({"assistantId": 3})"), "generate", "assistantId");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid args `assistantId` for command `generate`: expected a string");
}

TEST(ObjectReading, RequiresAnObject) {
  auto fields =
      read_object(CommandArgs::parse(R"({"fields": {"a": "b"}})"), "make_document", "fields");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->at("a"), "b");
  for (const char* text : {"{}", R"({"fields": null})", R"({"fields": []})", R"({"fields": "x"})",
                           R"({"fields": 1})"}) {
    auto bad = read_object(CommandArgs::parse(text), "make_document", "fields");
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_NE(bad.error().find("invalid args `fields` for command `make_document`"),
              std::string::npos)
        << bad.error();
  }
}

struct MessagesCase {
  const char* json;
  std::optional<std::vector<ChatMessage>> expected;
  const char* failure;
};

class MessagesReading : public ::testing::TestWithParam<MessagesCase> {};

TEST_P(MessagesReading, ReadsRoleAndContent) {
  auto value = read_messages(CommandArgs::parse(GetParam().json), "generate", "messages");
  if (GetParam().expected) {
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, *GetParam().expected);
  } else {
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), GetParam().failure);
  }
}

constexpr const char* kItem0 =
    "invalid args `messages` for command `generate`: item 0: expected an object with string keys "
    "`role` and `content`";
constexpr const char* kItem1 =
    "invalid args `messages` for command `generate`: item 1: expected an object with string keys "
    "`role` and `content`";

INSTANTIATE_TEST_SUITE_P(
    Table, MessagesReading,
    ::testing::Values(
        MessagesCase{R"({"messages": []})", std::vector<ChatMessage>{}, nullptr},
        MessagesCase{R"({"messages": [{"role": "user", "content": "Привет", "id": 4}]})",
                     std::vector<ChatMessage>{{"user", "Привет"}}, nullptr},
        MessagesCase{R"({"messages": [{"role": "system", "content": ""},
                                      {"content": "b", "role": "assistant"}]})",
                     std::vector<ChatMessage>{{"system", ""}, {"assistant", "b"}}, nullptr},
        MessagesCase{R"({"messages": [{"role": "user"}]})", std::nullopt, kItem0},
        MessagesCase{R"({"messages": [{"content": "x"}]})", std::nullopt, kItem0},
        MessagesCase{R"({"messages": [{"role": 1, "content": "x"}]})", std::nullopt, kItem0},
        MessagesCase{R"({"messages": [{"role": "user", "content": null}]})", std::nullopt, kItem0},
        MessagesCase{R"({"messages": ["hello"]})", std::nullopt, kItem0},
        MessagesCase{R"({"messages": [{"role": "user", "content": "a"}, [1]]})", std::nullopt,
                     kItem1},
        MessagesCase{
            R"({"messages": {"role": "user", "content": "a"}})", std::nullopt,
            "invalid args `messages` for command `generate`: expected an array of messages"},
        MessagesCase{
            R"({"messages": "hi"})", std::nullopt,
            "invalid args `messages` for command `generate`: expected an array of messages"},
        MessagesCase{R"({})", std::nullopt,
                     "invalid args `messages` for command `generate`: missing required key"}));

TEST(GenerateArgsReading, ReadsEveryArgument) {
  auto args = read_generate_args(CommandArgs::parse(
      R"({"messages": [{"role": "user", "content": "q"}], "maxTokens": 64, "seed": 42,
          "assistantId": "tax", "unused": [1, 2]})"));
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->messages, (std::vector<ChatMessage>{{"user", "q"}}));
  EXPECT_EQ(args->max_tokens, 64u);
  EXPECT_EQ(args->seed, std::optional<std::uint32_t>(42u));
  EXPECT_EQ(args->assistant_id, std::optional<std::string>("tax"));
}

TEST(GenerateArgsReading, NullOptionalsAreAbsent) {
  auto args = read_generate_args(
      CommandArgs::parse(R"({"messages": [], "maxTokens": 0, "seed": null, "assistantId": null})"));
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->max_tokens, 0u);
  EXPECT_FALSE(args->seed.has_value());
  EXPECT_FALSE(args->assistant_id.has_value());
}

// The first bad argument in reading order is the one reported.
TEST(GenerateArgsReading, ReportsTheFirstBadArgumentInOrder) {
  struct Case {
    const char* json;
    const char* key;
  };
  for (auto [json, key] :
       {Case{R"({"messages": 1, "maxTokens": -1, "seed": "x"})", "messages"},
        Case{R"({"messages": [], "maxTokens": -1, "seed": "x"})", "maxTokens"},
        Case{R"({"messages": [], "maxTokens": 1, "seed": "x", "assistantId": 1})", "seed"},
        Case{R"({"messages": [], "maxTokens": 1, "assistantId": 1})", "assistantId"}}) {
    auto args = read_generate_args(CommandArgs::parse(json));
    ASSERT_FALSE(args.has_value()) << json;
    EXPECT_TRUE(
        args.error().starts_with(std::string("invalid args `") + key + "` for command `generate`"))
        << args.error();
  }
}

}  // namespace
}  // namespace ardimon
