#include "base/data_folder_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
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
  EXPECT_TRUE(data_folder_lock_text(second.error()).starts_with("Ардимон уже открыт"));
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

// Whatever stands in the lock file's place, a copy that cannot hold the lock
// is refused with a text naming the folder, and nothing outside it is made.
TEST(DataFolderLock, ALockFileThatCannotServeRefusesTheStart) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> prepare;
    bool needs_permissions;  // root reads any file, so the case says nothing then
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder / kDataFolderLockFile);
       },
       false},
      {"a dangling link",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "made-here.lock", folder / kDataFolderLockFile);
       },
       false},
      {"a link to a file",
       [](const fs::path& folder, const fs::path& elsewhere) {
         testing::write_file(elsewhere / "other.lock", "");
         fs::create_symlink(elsewhere / "other.lock", folder / kDataFolderLockFile);
       },
       false},
      {"a pipe",
       [](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::mkfifo((folder / kDataFolderLockFile).c_str(), 0600), 0);
       },
       false},
      {"an unreadable file",
       [](const fs::path& folder, const fs::path&) {
         testing::write_file(folder / kDataFolderLockFile, "");
         fs::permissions(folder / kDataFolderLockFile, fs::perms::none);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    testing::TempDir folder;
    testing::TempDir elsewhere;
    c.prepare(folder.path(), elsewhere.path());
    auto taken = take_data_folder_lock(folder.path());
    ASSERT_FALSE(taken.has_value());
    EXPECT_FALSE(taken.error().held_by_another_copy);
    EXPECT_EQ(taken.error().folder, folder.path());
    EXPECT_NE(taken.error().detail.find("ardimon.lock"), std::string::npos) << taken.error().detail;
    const std::string text = data_folder_lock_text(taken.error());
    EXPECT_NE(text.find("«" + folder.path().string() + "»"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("Ардимон не запущен")) << text;
    EXPECT_FALSE(fs::exists(elsewhere.path() / "made-here.lock"));
  }
}

}  // namespace
}  // namespace ardimon
