#include "models/catalogue.h"
#include "base/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "records/documents.h"

namespace ardimon {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;

// A machine with a temporary data directory, resource directory and
// executable directory, 8 GiB of memory unless a test says otherwise.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("ardimon-catalogue-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    env_.data = root_ / "data";
    env_.resources = root_ / "resources";
    env_.executable = root_ / "bin";
    env_.memory = 8 * kGiB;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path data_models() const { return root_ / "data" / "models"; }
  void set_tier_setting(std::string_view settings) {
    ASSERT_TRUE(write_document(env_, DocumentName::settings, settings).has_value());
  }

  fs::path root_;
  FixedEnv env_;
};

TEST(TierText, RoundTrips) {
  EXPECT_EQ(tier_text(ModelTier::small), "small");
  EXPECT_EQ(tier_text(ModelTier::medium), "medium");
  EXPECT_EQ(tier_from_text("small"), ModelTier::small);
  EXPECT_EQ(tier_from_text("medium"), ModelTier::medium);
  EXPECT_EQ(tier_from_text("Medium"), std::nullopt);
  EXPECT_EQ(tier_from_text("auto"), std::nullopt);
}

struct ChoiceCase {
  const char* label;
  std::optional<std::string> settings;  // nothing: no settings file
  TierChoice choice;
};

class TierChoiceTest : public CatalogueTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(TierChoiceTest, ReadsTheSetting) {
  if (GetParam().settings) set_tier_setting(*GetParam().settings);
  EXPECT_EQ(read_tier_choice(env_), GetParam().choice);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TierChoiceTest,
    ::testing::Values(
        ChoiceCase{"no_file", std::nullopt, TierChoice::auto_},
        ChoiceCase{"small", R"({"modelTier":"small"})", TierChoice::small},
        ChoiceCase{"medium", R"({"modelTier":"medium","theme":"x"})", TierChoice::medium},
        ChoiceCase{"auto", R"({"modelTier":"auto"})", TierChoice::auto_},
        ChoiceCase{"capital_medium", R"({"modelTier":"Medium"})", TierChoice::auto_},
        ChoiceCase{"padded", R"({"modelTier":" small"})", TierChoice::auto_},
        ChoiceCase{"null", R"({"modelTier":null})", TierChoice::auto_},
        ChoiceCase{"number", R"({"modelTier":2})", TierChoice::auto_},
        ChoiceCase{"twice", R"({"modelTier":"small","modelTier":"small"})", TierChoice::auto_},
        ChoiceCase{"missing_key", R"({"theme":"dark"})", TierChoice::auto_},
        ChoiceCase{"not_json", "small", TierChoice::auto_},
        ChoiceCase{"empty", "", TierChoice::auto_}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CatalogueTest, ChoiceIsReadAnewEachCall) {
  set_tier_setting(R"({"modelTier":"small"})");
  EXPECT_EQ(resolve_tier(env_), ModelTier::small);
  set_tier_setting(R"({"modelTier":"medium"})");
  EXPECT_EQ(resolve_tier(env_), ModelTier::medium);
}

TEST_F(CatalogueTest, UnreadableSettingsAreAuto) {
  fs::create_directories(root_ / "data" / "settings.json");
  EXPECT_EQ(read_tier_choice(env_), TierChoice::auto_);
  env_.data = std::unexpected(std::string("no home"));
  EXPECT_EQ(read_tier_choice(env_), TierChoice::auto_);
}

struct MemoryCase {
  const char* label;
  std::optional<std::uint64_t> memory;
  ModelTier tier;
  std::uint64_t ram_gb;
};

class AutomaticTier : public CatalogueTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(AutomaticTier, FollowsTheMemory) {
  env_.memory = GetParam().memory;
  EXPECT_EQ(resolve_tier(env_), GetParam().tier);
  const auto state = model_tier_state(env_);
  EXPECT_EQ(state["current"], tier_text(GetParam().tier));
  EXPECT_EQ(state["auto"], true);
  EXPECT_EQ(state["ramGb"], GetParam().ram_gb);
  EXPECT_EQ(state["autoTier"], tier_text(GetParam().tier));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutomaticTier,
    ::testing::Values(MemoryCase{"exactly_16_gib", 17179869184ull, ModelTier::medium, 16},
                      MemoryCase{"one_byte_less", 17179869183ull, ModelTier::small, 15},
                      MemoryCase{"gib_8", 8 * kGiB, ModelTier::small, 8},
                      MemoryCase{"gib_32", 32 * kGiB, ModelTier::medium, 32},
                      MemoryCase{"gib_16_and_a_half", 16 * kGiB + kGiB / 2, ModelTier::medium, 16},
                      MemoryCase{"query_failed", std::nullopt, ModelTier::small, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a GPU the medium model decodes on the CPU, several times slower:
// auto takes the small one whatever the memory, and medium stays a choice.
TEST_F(CatalogueTest, AutomaticTierWithoutGpuOffloadIsSmall) {
  env_.gpu = false;
  for (const std::optional<std::uint64_t> memory :
       {std::optional<std::uint64_t>(64 * kGiB), std::optional<std::uint64_t>(16 * kGiB),
        std::optional<std::uint64_t>(8 * kGiB), std::optional<std::uint64_t>()}) {
    env_.memory = memory;
    EXPECT_EQ(automatic_tier(env_), ModelTier::small);
    EXPECT_EQ(resolve_tier(env_), ModelTier::small);
    const auto state = model_tier_state(env_);
    EXPECT_EQ(state["current"], "small");
    EXPECT_EQ(state["autoTier"], "small");
    EXPECT_EQ(state["gpu"], false);
    EXPECT_EQ(state["mediumAllowed"], true);
  }
  set_tier_setting(R"({"modelTier":"medium"})");
  EXPECT_EQ(resolve_tier(env_), ModelTier::medium);
  EXPECT_EQ(model_tier_state(env_)["current"], "medium");
  EXPECT_EQ(model_tier_state(env_)["autoTier"], "small");
}

TEST_F(CatalogueTest, ExplicitChoiceWinsOverMemory) {
  set_tier_setting(R"({"modelTier":"medium"})");
  env_.memory = 8 * kGiB;
  EXPECT_EQ(model_tier_state(env_)["current"], "medium");
  EXPECT_EQ(model_tier_state(env_)["auto"], false);
  set_tier_setting(R"({"modelTier":"small"})");
  env_.memory = 64 * kGiB;
  EXPECT_EQ(model_tier_state(env_)["current"], "small");
}

TEST_F(CatalogueTest, CapitalMediumIsAuto) {
  set_tier_setting(R"({"modelTier":"Medium"})");
  env_.memory = 8 * kGiB;
  const auto state = model_tier_state(env_);
  EXPECT_EQ(state["current"], "small");
  EXPECT_EQ(state["auto"], true);
}

TEST_F(CatalogueTest, TierStateHasItsKeysInOrder) {
  env_.memory = 16 * kGiB;
  write_file(data_models() / "model-s.gguf", "s");
  EXPECT_EQ(model_tier_state(env_).dump(),
            R"({"current":"medium","auto":true,"mediumAllowed":true,)"
            R"("smallDownloaded":true,"mediumDownloaded":false,"ramGb":16,)"
            R"("smallImported":null,"mediumImported":null,"autoTier":"medium","gpu":true,)"
            R"("smallBytes":1,"mediumBytes":null})");
}

TEST_F(CatalogueTest, TierStateNamesAnImportedFileAndItsSize) {
  write_file(data_models() / "model-m.gguf", "twelve bytes");
  write_marker(env_, ModelTier::medium, "model-m.gguf", "aa");
  EXPECT_EQ(model_tier_state(env_)["mediumImported"], nullptr) << "a downloaded model";
  write_file(data_models() / "model-m.source",
             R"({"tier":"medium","file":"qwen-1.5b.gguf","hash":"aa","imported":true})");
  EXPECT_EQ(model_tier_state(env_)["mediumImported"].dump(),
            R"({"file":"qwen-1.5b.gguf","bytes":12})");
  EXPECT_EQ(model_tier_state(env_)["smallImported"], nullptr);
}

TEST_F(CatalogueTest, MainFileBesideTheExecutableServesBothTiers) {
  write_file(root_ / "bin" / "main.gguf", "shipped");
  const auto state = model_tier_state(env_);
  EXPECT_EQ(state["smallDownloaded"], true);
  EXPECT_EQ(state["mediumDownloaded"], true);
  EXPECT_EQ(state["smallBytes"], 7) << "the shipped file's size";
  EXPECT_EQ(state["mediumBytes"], 7);
  EXPECT_EQ(find_local_model(env_, ModelTier::small), root_ / "bin" / "main.gguf");
}

TEST_F(CatalogueTest, NothingInstalled) {
  const auto state = model_tier_state(env_);
  EXPECT_EQ(state["smallDownloaded"], false);
  EXPECT_EQ(state["mediumDownloaded"], false);
  EXPECT_EQ(find_local_model(env_, ModelTier::medium), std::nullopt);
  EXPECT_EQ(find_local_embedding_model(env_), std::nullopt);
}

TEST_F(CatalogueTest, CandidateOrderForATier) {
  const std::vector<fs::path> order = {
      data_models() / "model-m.gguf",
      root_ / "resources" / "models" / "model-m.gguf",
      root_ / "bin" / "models" / "model-m.gguf",
      root_ / "bin" / "models" / "main.gguf",
      root_ / "bin" / "main.gguf",
  };
  for (const auto& path : order) write_file(path, "x");
  // Files of the other tier never count.
  write_file(data_models() / "model-s.gguf", "x");
  write_file(root_ / "resources" / "models" / "model-s.gguf", "x");
  for (const auto& expected : order) {
    EXPECT_EQ(find_local_model(env_, ModelTier::medium), expected);
    fs::remove(expected);
  }
  EXPECT_EQ(find_local_model(env_, ModelTier::medium), std::nullopt);
}

TEST_F(CatalogueTest, CandidateOrderForTheEmbeddingModel) {
  const std::vector<fs::path> order = {
      data_models() / "embed.gguf",
      root_ / "resources" / "models" / "embed.gguf",
      root_ / "bin" / "models" / "embed.gguf",
  };
  for (const auto& path : order) write_file(path, "x");
  // A shipped main model is not an embedding model.
  write_file(root_ / "bin" / "main.gguf", "x");
  for (const auto& expected : order) {
    EXPECT_EQ(find_local_embedding_model(env_), expected);
    fs::remove(expected);
  }
  EXPECT_EQ(find_local_embedding_model(env_), std::nullopt);
}

// The draft goes with the medium tier only.
TEST_F(CatalogueTest, CandidateOrderForTheDraftModel) {
  const std::vector<fs::path> order = {
      data_models() / "draft.gguf",
      root_ / "resources" / "models" / "draft.gguf",
      root_ / "bin" / "models" / "draft.gguf",
  };
  for (const auto& path : order) write_file(path, "x");
  write_file(root_ / "bin" / "main.gguf", "x");
  write_file(data_models() / "embed.gguf", "x");
  for (const auto& expected : order) {
    EXPECT_EQ(find_local_draft_model(env_), expected);
    EXPECT_EQ(draft_model_for(env_, ModelTier::medium), expected);
    EXPECT_EQ(draft_model_for(env_, ModelTier::small), std::nullopt);
    fs::remove(expected);
  }
  EXPECT_EQ(find_local_draft_model(env_), std::nullopt);
  EXPECT_EQ(draft_model_for(env_, ModelTier::medium), std::nullopt);
}

TEST_F(CatalogueTest, UnresolvableDirectoriesDropTheirCandidates) {
  write_file(root_ / "resources" / "models" / "model-s.gguf", "x");
  write_file(root_ / "bin" / "main.gguf", "x");
  env_.data = std::unexpected(std::string("no home"));
  EXPECT_EQ(find_local_model(env_, ModelTier::small),
            root_ / "resources" / "models" / "model-s.gguf");
  env_.resources.reset();
  EXPECT_EQ(find_local_model(env_, ModelTier::small), root_ / "bin" / "main.gguf");
  env_.executable.reset();
  EXPECT_EQ(find_local_model(env_, ModelTier::small), std::nullopt);
  EXPECT_EQ(model_file_path(env_, ModelTier::small), std::nullopt);
  EXPECT_EQ(embed_model_path(env_), std::nullopt);
  EXPECT_EQ(marker_path(env_, ModelTier::small), std::nullopt);
}

TEST_F(CatalogueTest, AnyKindOfFileCountsButADanglingLinkDoesNot) {
  fs::create_directories(data_models() / "model-s.gguf");
  EXPECT_EQ(find_local_model(env_, ModelTier::small), data_models() / "model-s.gguf");
  fs::create_symlink(root_ / "nowhere", data_models() / "model-m.gguf");
  EXPECT_EQ(find_local_model(env_, ModelTier::medium), std::nullopt);
}

TEST_F(CatalogueTest, FixedPaths) {
  EXPECT_EQ(model_file_path(env_, ModelTier::small), data_models() / "model-s.gguf");
  EXPECT_EQ(model_file_path(env_, ModelTier::medium), data_models() / "model-m.gguf");
  EXPECT_EQ(embed_model_path(env_), data_models() / "embed.gguf");
  EXPECT_EQ(marker_path(env_, ModelTier::small), data_models() / "model-s.source");
  EXPECT_EQ(marker_path(env_, ModelTier::medium), data_models() / "model-m.source");
  EXPECT_EQ(default_file_name(ModelTier::small), "model-s.gguf");
  EXPECT_EQ(default_file_name(ModelTier::medium), "model-m.gguf");
  EXPECT_EQ(default_embed_file_name(), "embed.gguf");
}

struct NameCase {
  const char* label;
  std::string name;
  bool usable;
};

class UsableFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsableFileName, Judges) { EXPECT_EQ(usable_file_name(GetParam().name), GetParam().usable); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UsableFileName,
    ::testing::Values(
        NameCase{"six_bytes", "a.gguf", true},
        NameCase{"typical", "qwen2.5-3b-instruct_q4_k_m.gguf", true},
        NameCase{"dots_only_prefix", "..gguf", true}, NameCase{"gguf_alone", ".gguf", false},
        NameCase{"empty", "", false}, NameCase{"slash", "models/a.gguf", false},
        NameCase{"parent_dir", "../a.gguf", false}, NameCase{"backslash", "a\\b.gguf", false},
        NameCase{"upper_extension", "model.GGUF", false},
        NameCase{"mixed_extension", "model.Gguf", false},
        NameCase{"cyrillic", "модель.gguf", false}, NameCase{"space", "my model.gguf", false},
        NameCase{"nul", std::string("a\0b.gguf", 8), false},
        NameCase{"other_extension", "model.bin", false},
        NameCase{"part_file", "model.gguf.part", false},
        NameCase{"upper_letters_before", "Model-S.gguf", true}),
    [](const auto& info) { return std::string(info.param.label); });

struct ManifestCase {
  const char* label;
  std::string text;
  std::optional<ModelManifest> manifest;
};

class ManifestParse : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestParse, Reads) { EXPECT_EQ(parse_manifest(GetParam().text), GetParam().manifest); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestParse,
    ::testing::Values(
        ManifestCase{"all_six",
                     R"({"small":"s.gguf","medium":"m.gguf","small-h":"AB","medium-h":"cd",)"
                     R"("embed":"e.gguf","embed-h":"ef"})",
                     ModelManifest{"s.gguf", "m.gguf", "AB", "cd", "e.gguf", "ef"}},
        ManifestCase{"empty_object", "{}", ModelManifest{}},
        ManifestCase{"knowledge_pack",
                     R"({"embed":"e.gguf","knowledge":"knowledge-3.json","knowledge-h":"aa"})",
                     ModelManifest{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "e.gguf",
                                   std::nullopt, "knowledge-3.json", "aa"}},
        ManifestCase{"draft_model", R"({"draft":"d.gguf","draft-h":"bb","small":"s.gguf"})",
                     ModelManifest{.small = "s.gguf", .draft = "d.gguf", .draft_h = "bb"}},
        ManifestCase{"null_is_absent", R"({"small":null,"small-h":"ab"})",
                     ModelManifest{std::nullopt, std::nullopt, "ab", std::nullopt, std::nullopt,
                                   std::nullopt}},
        ManifestCase{"non_string_is_absent", R"({"medium":7,"medium-h":"ab","embed":["x"]})",
                     ModelManifest{std::nullopt, std::nullopt, std::nullopt, "ab", std::nullopt,
                                   std::nullopt}},
        ManifestCase{"other_keys_ignored", R"({"version":3,"large":"l.gguf","embed":"e.gguf"})",
                     ModelManifest{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "e.gguf",
                                   std::nullopt}},
        ManifestCase{"unusable_name_kept_for_caller", R"({"small":"../x.gguf"})",
                     ModelManifest{"../x.gguf", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt}},
        ManifestCase{"array", R"([{"small":"s.gguf"}])", std::nullopt},
        ManifestCase{"not_json", "<html>", std::nullopt},
        ManifestCase{"trailing_garbage", R"({"small":"s.gguf"}x)", std::nullopt},
        ManifestCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

struct MarkerCase {
  const char* label;
  std::string text;
  std::optional<LocalModel> marker;
};

class MarkerRead : public CatalogueTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerRead, ReadsTheFile) {
  write_file(data_models() / "model-m.source", GetParam().text);
  EXPECT_EQ(read_marker(env_, ModelTier::medium), GetParam().marker);
  EXPECT_EQ(parse_marker(GetParam().text), GetParam().marker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerRead,
    ::testing::Values(
        MarkerCase{"full", R"({"tier":"medium","file":"m.gguf","hash":"ab12"})",
                   LocalModel{"medium", "m.gguf", "ab12"}},
        MarkerCase{"without_hash", R"({"tier":"medium","file":"m.gguf"})",
                   LocalModel{"medium", "m.gguf", ""}},
        MarkerCase{"extra_keys", R"({"when":1,"tier":"small","file":"f.gguf","hash":"h"})",
                   LocalModel{"small", "f.gguf", "h"}},
        MarkerCase{"other_tier_text", R"({"tier":"large","file":"f.gguf"})",
                   LocalModel{"large", "f.gguf", ""}},
        MarkerCase{"without_file", R"({"tier":"medium","hash":"ab"})", std::nullopt},
        MarkerCase{"without_tier", R"({"file":"m.gguf","hash":"ab"})", std::nullopt},
        MarkerCase{"file_not_string", R"({"tier":"medium","file":1})", std::nullopt},
        MarkerCase{"hash_not_string", R"({"tier":"medium","file":"m.gguf","hash":5})",
                   std::nullopt},
        MarkerCase{"hash_null", R"({"tier":"medium","file":"m.gguf","hash":null})",
                   LocalModel{"medium", "m.gguf", ""}},
        MarkerCase{"not_json", "medium", std::nullopt}, MarkerCase{"empty", "", std::nullopt},
        MarkerCase{"invalid_utf8", "{\"tier\":\"medium\",\"file\":\"m\xFF.gguf\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CatalogueTest, MissingMarkerReadsAsNothing) {
  EXPECT_EQ(read_marker(env_, ModelTier::small), std::nullopt);
  fs::create_directories(data_models() / "model-s.source");
  EXPECT_EQ(read_marker(env_, ModelTier::small), std::nullopt);
}

TEST_F(CatalogueTest, WriteMarkerWritesCompactJsonInKeyOrder) {
  fs::create_directories(data_models());
  write_file(data_models() / "model-s.source", std::string(500, ' ') + "old, longer content");
  const std::string hash(64, 'a');
  write_marker(env_, ModelTier::small, "qwen-s.gguf", hash);
  EXPECT_EQ(read_file(data_models() / "model-s.source"),
            R"({"tier":"small","file":"qwen-s.gguf","hash":")" + hash + R"("})");
  EXPECT_EQ(read_marker(env_, ModelTier::small), (LocalModel{"small", "qwen-s.gguf", hash}));
  write_marker(env_, ModelTier::medium, "model-m.gguf", "");
  EXPECT_EQ(read_file(data_models() / "model-m.source"),
            R"({"tier":"medium","file":"model-m.gguf","hash":""})");
}

TEST_F(CatalogueTest, WriteMarkerFailuresAreIgnored) {
  // No models directory: nothing is written and nothing is reported.
  write_marker(env_, ModelTier::small, "model-s.gguf", "ab");
  EXPECT_FALSE(fs::exists(data_models() / "model-s.source"));
  // A directory in the marker's place stays as it is.
  fs::create_directories(data_models() / "model-m.source");
  write_marker(env_, ModelTier::medium, "model-m.gguf", "ab");
  EXPECT_TRUE(fs::is_directory(data_models() / "model-m.source"));
  env_.data = std::unexpected(std::string("no home"));
  write_marker(env_, ModelTier::small, "model-s.gguf", "ab");
}

// --- conversion of the single-model layout ---

TEST_F(CatalogueTest, LegacyWithoutMainModelDoesNothing) {
  write_file(data_models() / "main.source", R"({"tier":"small","file":"a.gguf"})");
  migrate_legacy_layout(env_);
  EXPECT_TRUE(fs::exists(data_models() / "main.source"));
  EXPECT_FALSE(fs::exists(data_models() / "model-s.source"));
}

TEST_F(CatalogueTest, LegacyMarkerSayingMediumWinsOverLittleMemory) {
  env_.memory = 4 * kGiB;
  const std::string marker = R"({"tier":"medium","file":"old.gguf","hash":"ff"})";
  write_file(data_models() / "main.gguf", "weights");
  write_file(data_models() / "main.source", marker);
  migrate_legacy_layout(env_);
  EXPECT_EQ(read_file(data_models() / "model-m.gguf"), "weights");
  EXPECT_EQ(read_file(data_models() / "model-m.source"), marker);
  EXPECT_FALSE(fs::exists(data_models() / "main.gguf"));
  EXPECT_FALSE(fs::exists(data_models() / "main.source"));
}

struct LegacyTierCase {
  const char* label;
  std::optional<std::string> main_source;  // nothing: no main.source
  std::optional<std::uint64_t> memory;
  std::optional<std::string> setting;
  const char* model_target;
};

class LegacyTier : public CatalogueTest, public ::testing::WithParamInterface<LegacyTierCase> {};

TEST_P(LegacyTier, MovesTheModelToTheRecordedOrAutomaticTier) {
  const auto& param = GetParam();
  env_.memory = param.memory;
  if (param.setting) set_tier_setting(*param.setting);
  write_file(data_models() / "main.gguf", "weights");
  if (param.main_source) write_file(data_models() / "main.source", *param.main_source);
  migrate_legacy_layout(env_);
  EXPECT_EQ(read_file(data_models() / param.model_target), "weights");
  EXPECT_FALSE(fs::exists(data_models() / "main.gguf"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyTier,
    ::testing::Values(
        LegacyTierCase{"no_marker_32_gib", std::nullopt, 32 * kGiB, std::nullopt, "model-m.gguf"},
        LegacyTierCase{"no_marker_8_gib", std::nullopt, 8 * kGiB, std::nullopt, "model-s.gguf"},
        LegacyTierCase{"no_marker_memory_unknown", std::nullopt, std::nullopt, std::nullopt,
                       "model-s.gguf"},
        LegacyTierCase{"marker_small_32_gib", R"({"tier":"small","file":"a.gguf"})", 32 * kGiB,
                       std::nullopt, "model-s.gguf"},
        LegacyTierCase{"marker_other_tier", R"({"tier":"large","file":"a.gguf"})", 32 * kGiB,
                       std::nullopt, "model-m.gguf"},
        LegacyTierCase{"marker_capital_tier", R"({"tier":"Small","file":"a.gguf"})", 32 * kGiB,
                       std::nullopt, "model-m.gguf"},
        LegacyTierCase{"marker_without_file", R"({"tier":"small"})", 32 * kGiB, std::nullopt,
                       "model-m.gguf"},
        LegacyTierCase{"marker_not_json", "garbage", 8 * kGiB, std::nullopt, "model-s.gguf"},
        LegacyTierCase{"choice_ignored", std::nullopt, 32 * kGiB, R"({"modelTier":"small"})",
                       "model-m.gguf"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CatalogueTest, LegacyModelStaysWhenTheTierFileExistsButTheMarkerMoves) {
  write_file(data_models() / "main.gguf", "legacy");
  write_file(data_models() / "main.source", R"({"tier":"small","file":"a.gguf"})");
  write_file(data_models() / "model-s.gguf", "current");
  migrate_legacy_layout(env_);
  EXPECT_EQ(read_file(data_models() / "main.gguf"), "legacy");
  EXPECT_EQ(read_file(data_models() / "model-s.gguf"), "current");
  EXPECT_EQ(read_file(data_models() / "model-s.source"), R"({"tier":"small","file":"a.gguf"})");
  EXPECT_FALSE(fs::exists(data_models() / "main.source"));
}

TEST_F(CatalogueTest, LegacyMarkerStaysWhenTheTierMarkerExists) {
  write_file(data_models() / "main.gguf", "legacy");
  write_file(data_models() / "main.source", R"({"tier":"medium","file":"a.gguf"})");
  write_file(data_models() / "model-m.source", R"({"tier":"medium","file":"b.gguf"})");
  migrate_legacy_layout(env_);
  EXPECT_EQ(read_file(data_models() / "model-m.gguf"), "legacy");
  EXPECT_EQ(read_file(data_models() / "model-m.source"), R"({"tier":"medium","file":"b.gguf"})");
  EXPECT_TRUE(fs::exists(data_models() / "main.source"));
}

TEST_F(CatalogueTest, LegacyConversionLooksOnlyInTheDataDirectory) {
  write_file(root_ / "bin" / "models" / "main.gguf", "shipped");
  migrate_legacy_layout(env_);
  EXPECT_TRUE(fs::exists(root_ / "bin" / "models" / "main.gguf"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "models" / "model-s.gguf"));
  env_.data = std::unexpected(std::string("no home"));
  migrate_legacy_layout(env_);
}

}  // namespace
}  // namespace ardimon
