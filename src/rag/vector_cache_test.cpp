#include "rag/vector_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "rag/knowledge_bounds.h"

namespace ardimon {
namespace {

using ::testing::ElementsAre;

std::vector<Passage> passages_of(const std::vector<std::string>& texts) {
  std::vector<Passage> passages;
  for (const std::string& text : texts) passages.push_back({text, {}});
  return passages;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rag-cache-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Embeds each passage, in order, as a vector derived from its text,
// counting the passages embedded; the first failing one ends the batch.
struct CountingEmbedder {
  int calls = 0;
  std::optional<std::string> fail_on;
  PassageEmbedder function() {
    return [this](std::span<const Passage> passages) -> std::optional<VectorList> {
      VectorList vectors;
      for (const Passage& passage : passages) {
        ++calls;
        if (fail_on && passage.text == *fail_on) return std::nullopt;
        vectors.push_back({static_cast<float>(passage.text.size()), 0.5f, -1.0f});
      }
      return vectors;
    };
  }
};

std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  return read_cache_file(path).value_or(std::vector<unsigned char>{});
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(PassageFingerprint, IsFnv1aWithAnEndMarkPerPassage) {
  EXPECT_EQ(passage_fingerprint({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(passage_fingerprint(passages_of({"a"})), 0x089bc907b544c769ULL);
  EXPECT_EQ(passage_fingerprint(passages_of({"a", "Налог"})), 0x78092ad90f97defdULL);
  EXPECT_NE(passage_fingerprint(passages_of({"ab"})), passage_fingerprint(passages_of({"a", "b"})));
  EXPECT_NE(passage_fingerprint(passages_of({"a", "b"})),
            passage_fingerprint(passages_of({"b", "a"})));
}

TEST(EncodeVectorCache, LaysOutTheHeaderLittleEndianThenTheVectors) {
  const auto bytes = encode_vector_cache({{1.0f, -2.0f}, {0.5f, 0.0f}, {3.0f, 4.0f}},
                                         0x0102030405060708ULL, 0x1122334455667788ULL);
  ASSERT_EQ(bytes.size(), 32u + 4 * 2 * 3);
  const std::vector<unsigned char> header(bytes.begin(), bytes.begin() + 32);
  EXPECT_THAT(header,
              ElementsAre('F', 'D', 'E', 'C', 3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,  //
                          8, 7, 6, 5, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11));
  // 1.0f = 0x3f800000, then -2.0f = 0xc0000000.
  EXPECT_THAT(std::vector<unsigned char>(bytes.begin() + 32, bytes.begin() + 40),
              ElementsAre(0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0));
}

TEST(DecodeVectorCache, RoundTripsAMatchingFile) {
  const VectorList vectors = {{1.0f, -2.0f}, {0.25f, 7.5f}};
  const auto bytes = encode_vector_cache(vectors, 42, 1000);
  EXPECT_EQ(decode_vector_cache(bytes, {2, 2, 42, 1000}), vectors);
}

TEST(DecodeVectorCache, RejectsAnyMismatch) {
  const auto good = encode_vector_cache({{1.0f, 2.0f}, {3.0f, 4.0f}}, 42, 1000);
  const VectorCacheKey key{2, 2, 42, 1000};
  auto with_byte = [&](std::size_t offset, unsigned char value) {
    auto bytes = good;
    bytes[offset] = value;
    return bytes;
  };
  auto shorter = good;
  shorter.pop_back();
  auto longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    VectorCacheKey key;
  } cases[] = {
      {"empty", {}, key},
      {"header only", std::vector<unsigned char>(good.begin(), good.begin() + 31), key},
      {"one byte short", shorter, key},
      {"one byte long", longer, key},
      {"magic", with_byte(0, 'X'), key},
      {"earlier version", with_byte(4, 2), key},
      {"later version", with_byte(4, 4), key},
      {"dimension", good, {3, 2, 42, 1000}},
      {"count", good, {2, 3, 42, 1000}},
      {"fingerprint", good, {2, 2, 43, 1000}},
      {"model file size", good, {2, 2, 42, 1001}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_vector_cache(c.bytes, c.key), std::nullopt) << c.name;
}

TEST(DecodeVectorCache, HugeHeaderCountsAreRejectedWithoutAllocating) {
  auto bytes = encode_vector_cache({}, 7, 9);
  for (int i = 8; i < 16; ++i) bytes[i] = 0xff;
  EXPECT_EQ(decode_vector_cache(bytes, {0xffffffffu, 0xffffffffu, 7, 9}), std::nullopt);
}

TEST(TemporaryCachePath, ReplacesTheExtension) {
  EXPECT_EQ(temporary_cache_path("/d/models/embed-vectors.cache"),
            std::filesystem::path("/d/models/embed-vectors.cache.tmp"));
}

TEST(VectorCachePath, APackHasAFileBesideTheBuiltInDocuments) {
  EXPECT_EQ(vector_cache_path("/d/models/embed-vectors.cache", CachedReference::builtin),
            std::filesystem::path("/d/models/embed-vectors.cache"));
  EXPECT_EQ(vector_cache_path("/d/models/embed-vectors.cache", CachedReference::pack),
            std::filesystem::path("/d/models/embed-vectors-pack.cache"));
}

class VectorCacheFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path cache = dir.path() / "models" / "embed-vectors.cache";
  VectorCacheLocation location{cache, 1234};
  std::vector<Passage> passages = passages_of({"первый", "второй текст", "третий"});
  CountingEmbedder embedder;

  std::optional<VectorList> build(const std::vector<Passage>& p, std::uint32_t dimension = 3) {
    return load_or_build_vectors(p, location, dimension, embedder.function());
  }
};

TEST_F(VectorCacheFile, MissingFileIsComputedAndWrittenCreatingTheModelsFolder) {
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "models"));
  const auto vectors = build(passages);
  ASSERT_TRUE(vectors);
  EXPECT_EQ(embedder.calls, 3);
  EXPECT_EQ(file_bytes(cache), encode_vector_cache(*vectors, passage_fingerprint(passages), 1234));
  EXPECT_FALSE(std::filesystem::exists(temporary_cache_path(cache)));
}

// More sections than a reference may have would hold the embedding model
// for many minutes; they are never embedded.
TEST_F(VectorCacheFile, MoreSectionsThanAReferenceMayHaveAreNotEmbedded) {
  std::vector<std::string> texts(kMaxReferenceSections + 1, "раздел");
  EXPECT_EQ(build(passages_of(texts)), std::nullopt);
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(cache));
  texts.pop_back();
  EXPECT_TRUE(build(passages_of(texts)));
}

TEST_F(VectorCacheFile, ValidFileIsUsedWithoutEmbeddingAnyPassage) {
  const auto first = build(passages);
  embedder.calls = 0;
  const auto second = build(passages);
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_EQ(second, first);
}

TEST_F(VectorCacheFile, DamagedOrStaleFilesAreRejectedAndRewritten) {
  const auto vectors = *build(passages);
  const auto good = file_bytes(cache);
  auto shorter = good;
  shorter.pop_back();
  auto longer = good;
  longer.push_back(0);
  for (const auto& bytes : {shorter, longer}) {
    write_bytes(cache, bytes);
    embedder.calls = 0;
    EXPECT_EQ(build(passages), vectors);
    EXPECT_EQ(embedder.calls, 3);
    EXPECT_EQ(file_bytes(cache), good);
  }
}

TEST_F(VectorCacheFile, AnotherModelSizeIsRejectedAndRewrittenWithTheNewSize) {
  build(passages);
  location.model_file_size = 999;
  embedder.calls = 0;
  const auto vectors = build(passages);
  EXPECT_EQ(embedder.calls, 3);
  EXPECT_EQ(file_bytes(cache), encode_vector_cache(*vectors, passage_fingerprint(passages), 999));
}

TEST_F(VectorCacheFile, ChangedPassagesOrOrderOrCountAreRebuilt) {
  build(passages);
  const std::vector<std::vector<Passage>> changed = {
      passages_of({"первый", "второй текст", "третий!"}),
      passages_of({"второй текст", "первый", "третий"}),
      passages_of({"первый", "второй текст"}),
  };
  for (const auto& p : changed) {
    embedder.calls = 0;
    const auto vectors = build(p);
    EXPECT_EQ(embedder.calls, static_cast<int>(p.size()));
    EXPECT_EQ(file_bytes(cache), encode_vector_cache(*vectors, passage_fingerprint(p), 1234));
  }
}

TEST_F(VectorCacheFile, AnotherDimensionIsRebuilt) {
  build(passages);
  embedder.calls = 0;
  build(passages, 4);
  EXPECT_EQ(embedder.calls, 3);
}

TEST_F(VectorCacheFile, NoPassagesGiveTheBareHeader) {
  const auto vectors = build({});
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->empty());
  EXPECT_EQ(file_bytes(cache), encode_vector_cache({}, passage_fingerprint({}), 1234));
  const auto bytes = file_bytes(cache);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_THAT(std::vector<unsigned char>(bytes.begin() + 8, bytes.begin() + 16),
              ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(VectorCacheFile, AFailedPassageKeepsNothingAndWritesNothing) {
  embedder.fail_on = "второй текст";
  EXPECT_EQ(build(passages), std::nullopt);
  EXPECT_EQ(embedder.calls, 2);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(VectorCacheFile, WithoutLocationVectorsStayInMemory) {
  const auto vectors = load_or_build_vectors(passages, std::nullopt, 3, embedder.function());
  ASSERT_TRUE(vectors);
  EXPECT_EQ(vectors->size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models"));
}

TEST_F(VectorCacheFile, WithoutModelTheFileIsNotConsulted) {
  build(passages);
  embedder.calls = 0;
  build(passages, 0);
  EXPECT_EQ(embedder.calls, 3);
}

TEST_F(VectorCacheFile, UnwritableLocationStillGivesTheVectors) {
  std::filesystem::create_directories(dir.path());
  write_bytes(dir.path() / "models", {'x'});  // a file where the folder should be
  const auto vectors = build(passages);
  ASSERT_TRUE(vectors);
  EXPECT_EQ(vectors->size(), 3u);
}

}  // namespace
}  // namespace ardimon
