#include "records/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "records/documents.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

struct TierCase {
  const char* label;
  std::string text;
  std::optional<std::string> tier;
};

class ModelTierSetting : public testing::TestWithParam<TierCase> {};

TEST_P(ModelTierSetting, Reads) {
  EXPECT_EQ(read_model_tier_setting(GetParam().text), GetParam().tier);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelTierSetting,
    testing::Values(
        TierCase{"small", R"({"modelTier":"small"})", "small"},
        TierCase{"medium", R"({"modelTier":"medium"})", "medium"},
        TierCase{"capital_stays_for_caller", R"({"modelTier":"Medium"})", "Medium"},
        TierCase{"auto", R"({"modelTier":"auto"})", "auto"},
        TierCase{"other_keys_kept_out", R"({"theme":"dark","modelTier":"small","n":[1,{}]})",
                 "small"},
        TierCase{"missing", R"({"theme":"dark"})", std::nullopt},
        TierCase{"null", R"({"modelTier":null})", std::nullopt},
        TierCase{"number", R"({"modelTier":1})", std::nullopt},
        TierCase{"object", R"({"modelTier":{"v":"small"}})", std::nullopt},
        TierCase{"array", R"({"modelTier":["small"]})", std::nullopt},
        TierCase{"twice_same", R"({"modelTier":"small","modelTier":"small"})", std::nullopt},
        TierCase{"twice_apart", R"({"modelTier":"small","x":1,"modelTier":"medium"})",
                 std::nullopt},
        TierCase{"nested_only", R"({"ui":{"modelTier":"small"}})", std::nullopt},
        TierCase{"trailing_whitespace", "{\"modelTier\":\"small\"} \n\t\r ", "small"},
        TierCase{"leading_whitespace", " \n{\"modelTier\":\"small\"}", "small"},
        TierCase{"trailing_garbage", R"({"modelTier":"small"}x)", std::nullopt},
        TierCase{"two_objects", R"({"modelTier":"small"}{})", std::nullopt},
        TierCase{"not_object", R"(["modelTier","small"])", std::nullopt},
        TierCase{"bare_string", R"("small")", std::nullopt}, TierCase{"empty", "", std::nullopt},
        TierCase{"not_json", "modelTier=small", std::nullopt},
        TierCase{"unterminated", R"({"modelTier":"small")", std::nullopt},
        TierCase{"byte_order_mark", "\xEF\xBB\xBF{\"modelTier\":\"small\"}", std::nullopt},
        TierCase{"comment", "{\"modelTier\":\"small\"} // c", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Only an explicit true turns the draft model on.
TEST(FastAnswersSetting, IsOffUnlessSetToTrue) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"fastAnswers":false})", false},       {R"({"fastAnswers":true})", true},
      {R"({"modelTier":"small"})", false},       {R"({"fastAnswers":1})", false},
      {R"({"fastAnswers":"true"})", false},      {R"({"fastAnswers":null})", false},
      {R"({"ui":{"fastAnswers":true}})", false}, {R"([{"fastAnswers":true}])", false},
      {"{\"fastAnswers\":true", false},          {"", false},
  };
  for (const auto& [text, on] : cases) EXPECT_EQ(read_fast_answers_setting(text), on) << text;
}

struct ProfileCase {
  const char* label;
  std::string text;
  std::optional<UserProfile> profile;
};

class UserProfileParse : public testing::TestWithParam<ProfileCase> {};

TEST_P(UserProfileParse, Reads) {
  EXPECT_EQ(parse_user_profile(GetParam().text), GetParam().profile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserProfileParse,
    testing::Values(
        ProfileCase{"all",
                    R"({"fullName":"Иванов И. И.","birthDate":"01.02.1990","address":"Москва"})",
                    UserProfile{"Иванов И. И.", "01.02.1990", "Москва"}},
        ProfileCase{"address_only", R"({"address":"Тверь"})", UserProfile{"", "", "Тверь"}},
        ProfileCase{"empty_object", "{}", UserProfile{}},
        ProfileCase{"extra_key_ignored", R"({"fullName":"А","phone":"+7 900","x":{"y":[1]}})",
                    UserProfile{"А", "", ""}},
        ProfileCase{"escapes", R"({"fullName":"a\"b\u0416"})", UserProfile{"a\"bЖ", "", ""}},
        ProfileCase{"null_birth_date", R"({"fullName":"А","birthDate":null})", std::nullopt},
        ProfileCase{"number_address", R"({"address":12})", std::nullopt},
        ProfileCase{"bool_name", R"({"fullName":true})", std::nullopt},
        ProfileCase{"array_name", R"({"fullName":["А"]})", std::nullopt},
        ProfileCase{"duplicate_known", R"({"fullName":"А","fullName":"Б"})", std::nullopt},
        ProfileCase{"duplicate_unknown", R"({"phone":"1","fullName":"А","phone":"2"})",
                    std::nullopt},
        ProfileCase{"nested_duplicate_tolerated", R"({"fullName":"А","x":{"k":1,"k":2}})",
                    UserProfile{"А", "", ""}},
        ProfileCase{"wrong_case_key_ignored", R"({"FullName":"А"})", UserProfile{}},
        ProfileCase{"trailing_whitespace", "{\"address\":\"Тверь\"}\n",
                    UserProfile{"", "", "Тверь"}},
        ProfileCase{"trailing_garbage", R"({"address":"Тверь"},)", std::nullopt},
        ProfileCase{"array_root", R"([{"address":"Тверь"}])", std::nullopt},
        ProfileCase{"null_root", "null", std::nullopt}, ProfileCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

class RecordLoading : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("ardimon-records-" + std::to_string(std::random_device{}()));
    env_.data = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  FixedEnv env_;
};

TEST_F(RecordLoading, ReadsTheSavedDocumentsAnewEachTime) {
  EXPECT_FALSE(load_model_tier_setting(env_));
  EXPECT_FALSE(load_user_profile(env_));
  ASSERT_TRUE(write_document(env_, DocumentName::settings, R"({"modelTier":"medium"})"));
  ASSERT_TRUE(write_document(env_, DocumentName::profile, R"({"fullName":"Пётр"})"));
  EXPECT_EQ(load_model_tier_setting(env_), "medium");
  EXPECT_EQ(load_user_profile(env_), (UserProfile{"Пётр", "", ""}));
  ASSERT_TRUE(write_document(env_, DocumentName::settings, R"({"modelTier":"small"})"));
  EXPECT_EQ(load_model_tier_setting(env_), "small");
  EXPECT_FALSE(load_fast_answers_setting(env_));
  ASSERT_TRUE(write_document(env_, DocumentName::settings, R"({"fastAnswers":true})"));
  EXPECT_TRUE(load_fast_answers_setting(env_));
}

TEST_F(RecordLoading, UnreadableDocumentsGiveNothing) {
  fs::create_directories(root_ / "profile.json");
  { std::ofstream(root_ / "settings.json", std::ios::binary) << "{\"modelTier\":\"sm\xFF\"}"; }
  EXPECT_FALSE(load_user_profile(env_));
  EXPECT_FALSE(load_model_tier_setting(env_));
  env_.data = std::unexpected(std::string("no home"));
  EXPECT_FALSE(load_user_profile(env_));
}

}  // namespace
}  // namespace ardimon
