#include "inference/speculative.h"

#include <gtest/gtest.h>

#include "inference/test_models.h"

namespace ardimon {
namespace {

using testing_support::fixture;
using testing_support::shared_chat_model;

// What the next round proposes after each round's (kept, proposed).
TEST(DraftLength, GrowsAfterFullRoundsAndShrinksToJustPastTheKeptOnes) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rounds;
    std::uint32_t next;
  };
  const Case cases[] = {
      {{}, DraftLength::kFirst},
      {{{4, 4}}, DraftLength::kFirst + 1},
      {{{0, 4}}, 1},
      {{{2, 4}}, 3},
      {{{0, 4}, {1, 1}, {2, 2}}, 3},
      {{{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {8, 8}}, DraftLength::kMost},
      // A draft that proposed nothing was not wrong.
      {{{0, 0}}, DraftLength::kFirst + 1},
  };
  for (const Case& c : cases) {
    DraftLength length;
    for (const auto& [kept, proposed] : c.rounds) length.kept(kept, proposed);
    EXPECT_EQ(length.next(), c.next) << c.rounds.size() << " rounds";
  }
}

class DraftLoading : public ::testing::Test {
 protected:
  void TearDown() override { unload_draft(); }

  static bool draft_loaded() {
    auto slot = draft_slot().lock();
    return slot && (*slot)->model != nullptr;
  }
};

TEST_F(DraftLoading, OnlyADraftOfTheChatModelsVocabularyThatFitsIsKept) {
  llama_model* chat = shared_chat_model();
  ASSERT_NE(chat, nullptr);
  struct Case {
    const char* label;
    std::optional<std::filesystem::path> file;
    std::optional<std::uint64_t> memory;
    bool kept;
  };
  const Case cases[] = {
      {"draft", fixture("tiny-draft.gguf"), std::nullopt, true},
      {"draft_with_room", fixture("tiny-draft.gguf"), 1ull << 34, true},
      {"no_file", std::nullopt, std::nullopt, false},
      {"missing_file", fixture("no-such-draft.gguf"), std::nullopt, false},
      {"truncated", fixture("truncated.gguf"), std::nullopt, false},
      {"bad_magic", fixture("bad-magic.gguf"), std::nullopt, false},
      {"other_vocabulary", fixture("tiny-embed.gguf"), std::nullopt, false},
      {"other_marker_texts", fixture("no-chat-markers.gguf"), std::nullopt, false},
      {"no_room", fixture("tiny-draft.gguf"), 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A draft already in place goes whatever comes.
    load_draft_for(chat, fixture("tiny-draft.gguf"), std::nullopt);
    ASSERT_TRUE(draft_loaded());
    load_draft_for(chat, c.file, c.memory);
    EXPECT_EQ(draft_loaded(), c.kept);
  }
  unload_draft();
  EXPECT_FALSE(draft_loaded());
}

TEST_F(DraftLoading, TheVocabularyCheckComparesEveryToken) {
  auto draft = load_model_file(fixture("tiny-draft.gguf"));
  auto embed = load_model_file(fixture("tiny-embed.gguf"));
  ASSERT_TRUE(draft && embed);
  EXPECT_TRUE(shares_vocabulary(draft->get(), shared_chat_model()));
  EXPECT_TRUE(shares_vocabulary(shared_chat_model(), shared_chat_model()));
  EXPECT_FALSE(shares_vocabulary(embed->get(), shared_chat_model()));
  // Weights and a KV cache that grows with the context.
  const std::uint64_t small = draft_memory_bytes(draft->get(), 1024);
  EXPECT_GT(small, llama_model_size(draft->get()));
  EXPECT_GT(draft_memory_bytes(draft->get(), 2048), small);
}

}  // namespace
}  // namespace ardimon
