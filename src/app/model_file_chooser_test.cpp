#include "app/model_file_chooser.h"

#include <gtest/gtest.h>

#include <vector>

namespace ardimon {
namespace {

TEST(ModelFileChooser, TheSameFileAgainIsNotAskedForTwice) {
  std::vector<std::optional<std::filesystem::path>> answers{std::nullopt, "/home/user/e5.gguf",
                                                            "/home/user/qwen.gguf"};
  int asked = 0;
  ModelFileChooser chooser([&] { return answers.at(asked++); });
  // Nothing chosen yet: "the same again" asks, and a cancel is remembered as nothing.
  EXPECT_EQ(chooser.choose(true), std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(chooser.choose(false), std::filesystem::path("/home/user/e5.gguf"));
  EXPECT_EQ(chooser.choose(true), std::filesystem::path("/home/user/e5.gguf"));
  EXPECT_EQ(asked, 2) << "the second import of the same file did not ask";
  // A fresh choice asks again and becomes the one remembered.
  EXPECT_EQ(chooser.choose(false), std::filesystem::path("/home/user/qwen.gguf"));
  EXPECT_EQ(chooser.choose(true), std::filesystem::path("/home/user/qwen.gguf"));
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace ardimon
