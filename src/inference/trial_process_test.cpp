#include "inference/trial_process.h"

#include <gtest/gtest.h>

#include "inference/test_models.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

TrialProgram probe(std::chrono::milliseconds limit = kTrialTimeLimit) {
  return TrialProgram{fs::path(ARDIMON_BIN_DIR) / kTrialProgramName, std::nullopt, limit};
}

// Each file as a slot would load it, in a process of its own: the verdict
// of a child that finished, and stops_loader with the signal for one that
// llama.cpp's loader aborted.
TEST(TrialProcess, GivesTheChildsVerdictOrHowItEnded) {
  const struct {
    const char* fixture;
    ModelRole role;
    std::optional<ModelFileFault> fault;  // nothing: passes
    const char* detail_part;
  } cases[] = {
      {"tiny-chat.gguf", ModelRole::chat, std::nullopt, ""},
      {"tiny-embed.gguf", ModelRole::embedding, std::nullopt, ""},
      {"truncated.gguf", ModelRole::chat, ModelFileFault::damaged, "tensor data ends at byte"},
      {"no-chat-markers.gguf", ModelRole::chat, ModelFileFault::not_chat_model, ""},
      {"repeated-token.gguf", ModelRole::chat, ModelFileFault::stops_loader, "signal 6"},
      {"zero-blocks.gguf", ModelRole::chat, ModelFileFault::stops_loader, "signal 6"},
      {"million-blocks.gguf", ModelRole::chat, ModelFileFault::stops_loader, "signal 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto verdict = trial_in_child_process(probe(), testing_support::fixture(c.fixture), c.role);
    if (!c.fault) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().detail;
      continue;
    }
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().fault, *c.fault) << verdict.error().detail;
    EXPECT_NE(verdict.error().detail.find(c.detail_part), std::string::npos)
        << verdict.error().detail;
  }
}

TEST(TrialProcess, AChildOutOfTimeOrMissingGivesNoPass) {
  const fs::path chat = testing_support::fixture("tiny-chat.gguf");
  auto late = trial_in_child_process(probe(std::chrono::milliseconds(0)), chat, ModelRole::chat);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().fault, ModelFileFault::stops_loader);
  EXPECT_NE(late.error().detail.find("no verdict within 0 ms"), std::string::npos)
      << late.error().detail;

  auto missing = trial_in_child_process(TrialProgram{fs::path(ARDIMON_BIN_DIR) / "no-such-probe"},
                                        chat, ModelRole::chat);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().detail.find("no-such-probe"), std::string::npos)
      << missing.error().detail;
}

// The verdict line survives its way through the pipe, and output that is no
// verdict (a line cut off, a stranger's text) reads as none.
TEST(TrialProcess, VerdictLinesRoundTrip) {
  const std::expected<void, ModelFileProblem> verdicts[] = {
      {},
      std::unexpected(ModelFileProblem{ModelFileFault::not_chat_model, "no <|im_start|>\nat all"}),
      std::unexpected(ModelFileProblem{ModelFileFault::damaged, "cut"}),
  };
  for (const auto& verdict : verdicts) {
    auto read = read_trial_verdict("llama.cpp says things\n" + trial_verdict_line(verdict));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->has_value(), verdict.has_value());
    if (verdict) continue;
    EXPECT_EQ(read->error().fault, verdict.error().fault);
    EXPECT_EQ(read->error().detail.find('\n'), std::string::npos);
  }
  EXPECT_FALSE(read_trial_verdict("trial: passed").has_value());
  EXPECT_FALSE(read_trial_verdict("trial: exploded: boom\n").has_value());
  EXPECT_FALSE(read_trial_verdict("").has_value());
}

}  // namespace
}  // namespace ardimon
