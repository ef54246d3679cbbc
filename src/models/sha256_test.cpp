#include "models/sha256.h"

#include <gtest/gtest.h>

#include "models/test_support.h"

namespace ardimon {
namespace {

std::string digest_of(std::string_view bytes) {
  auto digest = Sha256::create();
  EXPECT_TRUE(digest.has_value());
  digest->update(bytes);
  return digest->finish_hex();
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  std::string bytes = testing::pattern_bytes(200000);
  auto digest = Sha256::create();
  ASSERT_TRUE(digest.has_value());
  for (std::size_t offset = 0; offset < bytes.size(); offset += 7777) {
    digest->update(std::string_view(bytes).substr(offset, 7777));
  }
  EXPECT_EQ(digest->finish_hex(), digest_of(bytes));
}

// More bytes than the ring holds, in pieces shorter, equal to and longer
// than a slot, so slots are reused and long pieces are split.
TEST(BackgroundSha256, GivesTheSameDigestInOrderAsTheWhole) {
  const std::size_t slot = BackgroundSha256::kSlotBytes;
  std::string bytes = testing::pattern_bytes(BackgroundSha256::kSlots * slot * 3 + 12345);
  auto digest = Sha256::create();
  ASSERT_TRUE(digest.has_value());
  BackgroundSha256 background(std::move(*digest));
  const std::size_t sizes[] = {0, 1, slot - 1, slot, slot + 1, 3 * slot + 7};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < bytes.size(); ++i) {
    std::string_view piece = std::string_view(bytes).substr(offset, sizes[i % std::size(sizes)]);
    background.update(piece);
    offset += piece.size();
  }
  EXPECT_EQ(background.finish_hex(), digest_of(bytes));
}

TEST(BackgroundSha256, NothingQueuedGivesTheEmptyDigest) {
  auto digest = Sha256::create();
  ASSERT_TRUE(digest.has_value());
  BackgroundSha256 background(std::move(*digest));
  EXPECT_EQ(background.finish_hex(), digest_of(""));
}

TEST(Sha256, FileSpanningSeveralChunks) {
  testing::TempDir dir;
  std::string bytes = testing::pattern_bytes(kHashChunkBytes * 2 + 12345);
  testing::write_file(dir.path() / "model.gguf", bytes);
  auto digest = sha256_file_hex(dir.path() / "model.gguf");
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, digest_of(bytes));
}

TEST(Sha256, MissingFileNamesPathAndReason) {
  testing::TempDir dir;
  auto digest = sha256_file_hex(dir.path() / "absent.gguf");
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), "open(" + (dir.path() / "absent.gguf").string() +
                                "): No such file or directory (os error 2)");
}

TEST(SameDigest, IgnoresOnlyAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"abc123", "abc123", true},
      {"ABC123", "abc123", true},
      {"abc12", "abc123", false},
      {"abd123", "abc123", false},
      {"", "", true},
      {"é", "É", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_digest(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace ardimon
