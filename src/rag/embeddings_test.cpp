#include "rag/embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ardimon {
namespace {

const std::filesystem::path kTinyEmbed =
    std::filesystem::path(ARDIMON_FIXTURE_DIR) / "tiny-embed.gguf";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rag-embed-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

float length_of(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum));
}

std::vector<Passage> passages_of(const std::vector<std::string>& texts) {
  std::vector<Passage> passages;
  for (const std::string& text : texts) passages.push_back({text, {}});
  return passages;
}

class TinyEmbedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTinyEmbed)) GTEST_SKIP() << "fixture missing: " << kTinyEmbed;
    (void)init_backend();  // already initialised by an earlier test of this process is fine
    ASSERT_TRUE(backend_initialized());
    env.data = dir.path();
    state.load_model(env, kTinyEmbed);
    ASSERT_TRUE(state.is_model_loaded());
  }
  TempDir dir;
  FixedEnv env;
  EmbeddingState state;
};

TEST_F(TinyEmbedModel, LoadRecordsTheCacheLocationWithTheModelSize) {
  EXPECT_EQ(state.cache_location(),
            (VectorCacheLocation{dir.path() / "models" / "embed-vectors.cache",
                                 std::filesystem::file_size(kTinyEmbed)}));
  EXPECT_GT(state.dimension(), 0u);
}

TEST_F(TinyEmbedModel, VectorsHaveTheModelsWidthAndUnitLength) {
  for (bool is_query : {false, true}) {
    const auto vector = state.embed("Налоговый вычет за лечение", is_query);
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->size(), state.dimension());
    EXPECT_NEAR(length_of(*vector), 1.0f, 1e-5f);
  }
}

TEST_F(TinyEmbedModel, QueryAndPassagePrefixesGiveDifferentVectors) {
  EXPECT_NE(state.embed("пенсия", true), state.embed("пенсия", false));
  EXPECT_EQ(state.embed("пенсия", true), state.embed("пенсия", true));
}

TEST_F(TinyEmbedModel, EmptyTextEmbedsThePrefixAlone) {
  const auto vector = state.embed("", false);
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->size(), state.dimension());
}

TEST_F(TinyEmbedModel, InputBeyondTheMaximumIsCutThere) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "word" + std::to_string(i) + " ";
  auto model = load_model_file_cpu_only(kTinyEmbed);
  ASSERT_TRUE(model);
  ASSERT_GT(
      tokenize(model->get(), std::string(kPassagePrefix) + long_text, Markers::as_text)->size(),
      static_cast<std::size_t>(kMaxEmbeddingTokens) + 100);
  const auto cut = state.embed(long_text, false);
  const auto longer = state.embed(long_text + "completely different ending text", false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut, longer);
  EXPECT_NE(cut, state.embed("word0 word1", false));
}

// Several passages share a decode, each its own sequence; each vector is the
// one the passage gets alone (to rounding), in order, across batches of many
// short passages and of single long ones.
TEST_F(TinyEmbedModel, PassagesEmbeddedInBatchesGetTheirOwnVectors) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string text = "Раздел " + std::to_string(i) + ":";
    for (int w = 0; w < (i % 5) * 7 + 1; ++w) text += " вычет" + std::to_string(w * i);
    texts.push_back(text);
  }
  std::string long_text;
  for (int i = 0; i < 800; ++i) long_text += "слово" + std::to_string(i) + " ";
  texts.insert(texts.begin() + 20, {long_text, long_text + "другой конец"});
  const auto passages = passages_of(texts);
  const auto vectors = state.embed_passages(passages);
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto alone = state.embed(texts[i], false);
    ASSERT_TRUE(alone);
    ASSERT_EQ((*vectors)[i].size(), alone->size());
    float dot = 0;
    for (std::size_t k = 0; k < alone->size(); ++k) dot += (*vectors)[i][k] * (*alone)[k];
    EXPECT_NEAR(dot, 1.0f, 1e-4f) << i;
  }
}

TEST_F(TinyEmbedModel, VectorsAreAbsentUntilBuilt) {
  const auto passages = passages_of({"Возврат товара", "Пенсия по старости"});
  const auto query = *state.embed("пенсия", true);
  EXPECT_FALSE(state.has_passage_vectors(passages));
  EXPECT_EQ(state.similarities(query, passages), std::nullopt);
  state.ensure_passage_vectors(passages);
  EXPECT_TRUE(state.has_passage_vectors(passages));
  EXPECT_TRUE(state.similarities(query, passages));
}

TEST_F(TinyEmbedModel, PassageVectorsAreCachedAndReadBackByTheNextProcess) {
  const auto passages = passages_of({"Возврат товара", "Пенсия по старости", "Налог на имущество"});
  state.ensure_passage_vectors(passages);
  const auto query = *state.embed("пенсия", true);
  const auto table = state.similarities(query, passages);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
  const auto cache = dir.path() / "models" / "embed-vectors.cache";
  ASSERT_TRUE(std::filesystem::exists(cache));
  EXPECT_EQ(std::filesystem::file_size(cache), 32 + 4 * state.dimension() * 3);

  EmbeddingState next;  // a fresh process's state over the same data directory
  next.load_model(env, kTinyEmbed);
  EXPECT_EQ(next.similarities(query, passages), std::nullopt);
  next.ensure_passage_vectors(passages);
  EXPECT_EQ(next.similarities(query, passages), table);
}

TEST_F(TinyEmbedModel, VectorsOfAnotherPassageListAreNeverUsedAndAreRebuilt) {
  const auto before = passages_of({"Возврат товара", "Пенсия по старости"});
  const auto after = passages_of({"Возврат товара", "Пенсия по старости", "Налог на имущество"});
  const auto query = *state.embed("пенсия", true);
  state.ensure_passage_vectors(before);
  ASSERT_EQ(state.similarities(query, before)->size(), 2u);
  EXPECT_EQ(state.similarities(query, after), std::nullopt);

  state.ensure_passage_vectors(after);
  ASSERT_TRUE(state.similarities(query, after));
  EXPECT_EQ(state.similarities(query, after)->size(), 3u);
  EXPECT_EQ(state.similarities(query, before), std::nullopt);
  const auto cache = dir.path() / "models" / "embed-vectors.cache";
  EXPECT_EQ(std::filesystem::file_size(cache), 32 + 4 * state.dimension() * 3);
}

// A start builds the built-in documents' vectors and then, once the saved
// pack is in use, the pack's: each has a file of its own, so neither start
// after it embeds anything again.
TEST_F(TinyEmbedModel, ThePacksVectorsKeepAFileOfTheirOwn) {
  const auto builtin = passages_of({"Возврат товара", "Пенсия по старости"});
  const auto pack = passages_of({"Возврат товара", "Пенсия по старости", "Налог на имущество"});
  const auto query = *state.embed("пенсия", true);
  state.ensure_passage_vectors(builtin, CachedReference::builtin);
  const auto builtin_table = state.similarities(query, builtin);
  state.ensure_passage_vectors(pack, CachedReference::pack);
  const auto pack_table = state.similarities(query, pack);
  ASSERT_TRUE(builtin_table && pack_table);
  const auto models = dir.path() / "models";
  const std::uintmax_t header = 32;
  const std::uintmax_t vector_bytes = 4 * state.dimension();
  EXPECT_EQ(std::filesystem::file_size(models / "embed-vectors.cache"), header + 2 * vector_bytes);
  EXPECT_EQ(std::filesystem::file_size(models / "embed-vectors-pack.cache"),
            header + 3 * vector_bytes);

  EmbeddingState next;  // the next start
  next.load_model(env, kTinyEmbed);
  const struct {
    const std::vector<Passage>* passages;
    CachedReference file;
    std::optional<std::vector<float>> table;
  } cases[] = {{&builtin, CachedReference::builtin, builtin_table},
               {&pack, CachedReference::pack, pack_table}};
  for (const auto& c : cases) {
    const auto path = vector_cache_path(models / "embed-vectors.cache", c.file);
    const auto written = std::filesystem::last_write_time(path);
    next.ensure_passage_vectors(*c.passages, c.file);
    EXPECT_EQ(next.similarities(query, *c.passages), c.table);
    EXPECT_EQ(std::filesystem::last_write_time(path), written) << path;
  }
}

TEST_F(TinyEmbedModel, SecondLoadKeepsTheModelButUpdatesTheLocation) {
  TempDir other;
  FixedEnv other_env;
  other_env.data = other.path();
  const std::uint32_t dimension = state.dimension();
  state.load_model(other_env, kTinyEmbed);
  EXPECT_EQ(state.cache_location()->path, other.path() / "models" / "embed-vectors.cache");
  EXPECT_EQ(state.dimension(), dimension);
}

TEST(EmbeddingState, WithoutBackendNothingIsRecordedOrLoaded) {
  if (backend_initialized()) GTEST_SKIP() << "the backend was initialised by an earlier test";
  if (!std::filesystem::exists(kTinyEmbed)) GTEST_SKIP() << "fixture missing: " << kTinyEmbed;
  TempDir dir;
  FixedEnv env;
  env.data = dir.path();
  EmbeddingState state;
  state.load_model(env, kTinyEmbed);
  EXPECT_FALSE(state.is_model_loaded());
  EXPECT_EQ(state.cache_location(), std::nullopt);
}

TEST(EmbeddingState, MissingModelFileLeavesEverythingEmpty) {
  (void)init_backend();
  TempDir dir;
  FixedEnv env;
  env.data = dir.path();
  EmbeddingState state;
  state.load_model(env, dir.path() / "absent.gguf");
  EXPECT_FALSE(state.is_model_loaded());
  EXPECT_EQ(state.cache_location(), std::nullopt);
  EXPECT_EQ(state.embed("текст", true), std::nullopt);
  EXPECT_EQ(state.dimension(), 0u);
  const auto passages = passages_of({"a"});
  state.ensure_passage_vectors(passages);
  EXPECT_EQ(state.similarities({1.0f}, passages), std::nullopt);
}

TEST(EmbeddingState, InvalidModelFileRecordsTheLocationButLoadsNothing) {
  (void)init_backend();
  TempDir dir;
  FixedEnv env;
  env.data = dir.path();
  const auto bad = dir.path() / "bad.gguf";
  std::ofstream(bad) << "not a model";
  EmbeddingState state;
  state.load_model(env, bad);
  EXPECT_FALSE(state.is_model_loaded());
  EXPECT_EQ(state.cache_location()->model_file_size, 11u);
}

}  // namespace
}  // namespace ardimon
