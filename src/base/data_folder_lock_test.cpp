#include "base/data_folder_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/test_files.h"

namespace ardimon {
namespace {

TEST(DataFolderLock, OneHolderPerFolderUntilItLetsGo) {
  testing::TempDir first_folder;
  testing::TempDir other_folder;
  std::optional<DataFolderLock> held;
  {
    auto taken = take_data_folder_lock(first_folder.path());
    ASSERT_TRUE(taken.has_value()) << taken.error().detail;
    held.emplace(std::move(*taken));
  }
  auto second = take_data_folder_lock(first_folder.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held_by_another_copy);
  EXPECT_NE(second.error().detail.find("ardimon.lock"), std::string::npos);
  EXPECT_TRUE(take_data_folder_lock(other_folder.path()).has_value());
  held.reset();
  EXPECT_TRUE(take_data_folder_lock(first_folder.path()).has_value());
}

TEST(DataFolderLock, AFolderThatCannotHoldTheLockFileIsNoOtherCopy) {
  testing::TempDir folder;
  auto taken = take_data_folder_lock(folder.path() / "missing");
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().held_by_another_copy);
  EXPECT_TRUE(taken.error().detail.starts_with("open(")) << taken.error().detail;
}

}  // namespace
}  // namespace ardimon
