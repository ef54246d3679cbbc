#include "base/data_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/test_files.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Runs with a permissive creation mask, so only the code decides the modes.
class DataFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { mask_ = ::umask(0); }
  void TearDown() override { ::umask(mask_); }

  testing::TempDir root;
  mode_t mask_ = 0;
};

TEST_F(DataFoldersTest, FoldersFromTheDataDirectoryDownArePrivate) {
  const fs::path data = root.path() / "share" / "app";
  auto models = create_data_folder(data, "models");
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ(*models, data / "models");
  EXPECT_EQ(mode_of(data / "models"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(root.path() / "share"), 0777u);
  EXPECT_EQ(create_data_folder(data).value(), data);
}

TEST_F(DataFoldersTest, ExistingFoldersKeepTheirModeUntilStartUpSecuresTheDataDirectory) {
  const fs::path data = root.path() / "app";
  fs::create_directories(data / "models");
  fs::permissions(data, fs::perms(0755));
  ASSERT_TRUE(create_data_folder(data, "models").has_value());
  EXPECT_EQ(mode_of(data), 0755u);

  ASSERT_TRUE(secure_data_directory(data).has_value());
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(DataFoldersTest, StartUpCreatesAMissingDataDirectoryPrivate) {
  const fs::path data = root.path() / "new" / "app";
  ASSERT_TRUE(secure_data_directory(data).has_value());
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(DataFoldersTest, AFileInTheWayFailsWithThePath) {
  testing::write_file(root.path() / "app", "not a folder");
  EXPECT_EQ(create_data_folder(root.path() / "app", "models").error(),
            "create_dir_all(" + (root.path() / "app" / "models").string() +
                "): Not a directory (os error 20)");
  EXPECT_EQ(secure_data_directory(root.path() / "app").error(),
            "create_dir_all(" + (root.path() / "app").string() + "): File exists (os error 17)");
}

}  // namespace
}  // namespace ardimon
