#include "records/documents.h"
#include "base/test_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

namespace ardimon {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// A data directory "data" inside a fresh temporary folder; the folder goes
// away with the test.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("ardimon-documents-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    env_.data = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path data() const { return *env_.data; }

  fs::path root_;
  FixedEnv env_;
};

TEST_F(DocumentsTest, PathsAreTheFixedNamesInTheDataDirectory) {
  EXPECT_EQ(*document_path(env_, DocumentName::settings), data() / "settings.json");
  EXPECT_EQ(*document_path(env_, DocumentName::conversations), data() / "conversations.json");
  EXPECT_EQ(*document_path(env_, DocumentName::profile), data() / "profile.json");
}

TEST_F(DocumentsTest, UnresolvableDataDirectoryFailsEveryOperation) {
  env_.data = std::unexpected(std::string("no home"));
  const std::string expected = "cannot resolve AppLocalData path: no home";
  EXPECT_EQ(document_path(env_, DocumentName::settings).error(), expected);
  EXPECT_EQ(read_document(env_, DocumentName::settings).error(), expected);
  EXPECT_EQ(write_document(env_, DocumentName::settings, "{}").error(), expected);
  EXPECT_FALSE(read_document_quietly(env_, DocumentName::settings));
}

TEST_F(DocumentsTest, NeverSavedDocumentReadsEmpty) {
  fs::create_directories(data());
  EXPECT_EQ(read_document(env_, DocumentName::conversations).value(), "");
  EXPECT_FALSE(read_document_quietly(env_, DocumentName::conversations));
}

struct RoundTripCase {
  const char* label;
  DocumentName name;
  std::string text;
};

class DocumentRoundTrip : public DocumentsTest,
                          public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(DocumentRoundTrip, StoresAndReturnsTheExactBytes) {
  const auto& param = GetParam();
  ASSERT_TRUE(write_document(env_, param.name, param.text).has_value());
  EXPECT_EQ(read_file(*document_path(env_, param.name)), param.text);
  EXPECT_EQ(read_document(env_, param.name).value(), param.text);
  EXPECT_EQ(read_document_quietly(env_, param.name).value(), param.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DocumentRoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", DocumentName::settings, ""},
        RoundTripCase{"json", DocumentName::settings,
                      "{\"modelTier\":\"small\",\"theme\":\"dark\"}"},
        RoundTripCase{"not_json", DocumentName::conversations, "это не JSON ]]\n\r\n"},
        RoundTripCase{"no_added_newline", DocumentName::profile, "{\"fullName\":\"Иван\"}"},
        RoundTripCase{"large", DocumentName::conversations, std::string(300000, 'x')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DocumentsTest, SaveReplacesThePreviousText) {
  ASSERT_TRUE(write_document(env_, DocumentName::settings, "first, longer text").has_value());
  ASSERT_TRUE(write_document(env_, DocumentName::settings, "second").has_value());
  EXPECT_EQ(read_document(env_, DocumentName::settings).value(), "second");
}

TEST_F(DocumentsTest, MissingDataDirectoryIsCreatedPrivate) {
  env_.data = root_ / "a" / "b" / "data";
  ASSERT_TRUE(write_document(env_, DocumentName::profile, "{}").has_value());
  EXPECT_EQ(read_file(root_ / "a" / "b" / "data" / "profile.json"), "{}");
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "a" / "b" / "data").c_str(), &info), 0);
#if defined(__linux__)
  EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
  ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0777u & ~mask);
}

TEST_F(DocumentsTest, ExistingDataDirectoryKeepsItsMode) {
  fs::create_directories(data());
  fs::permissions(data(), fs::perms(0755));
  ASSERT_TRUE(write_document(env_, DocumentName::settings, "{}").has_value());
  EXPECT_EQ(fs::status(data()).permissions(), fs::perms(0755));
}

// Documents hold the user's name, address and conversations: readable by the
// user alone, whatever the creation mask, also when an older version left a
// temporary file that everyone could read.
TEST_F(DocumentsTest, DocumentsAreReadableByTheUserAlone) {
  const mode_t mask = ::umask(0);
  write_file(data() / "profile.json.tmp", "left by an older version");
  fs::permissions(data() / "profile.json.tmp", fs::perms(0666));
  for (auto name : {DocumentName::settings, DocumentName::profile}) {
    ASSERT_TRUE(write_document(env_, name, "{}").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(document_path(env_, name)->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << document_file_name(name);
  }
  ::umask(mask);
}

// A write that fails part-way (here at a file-size limit, as it would on a
// full disk) removes its temporary file rather than leave it taking space,
// and the document keeps its previous text.
TEST_F(DocumentsTest, FailedWriteRemovesItsTemporaryFile) {
  fs::create_directories(data());
  write_file(data() / "conversations.json", "old");
  const fs::path tmp = data() / "conversations.json.tmp";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_document(env_, DocumentName::conversations, std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "write(" + tmp.string() + "): File too large (os error 27)");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_document(env_, DocumentName::conversations).value(), "old");
}

TEST_F(DocumentsTest, FileWhereTheDataDirectoryShouldBeFailsCreation) {
  write_file(data(), "occupied");
  EXPECT_EQ(write_document(env_, DocumentName::settings, "{}").error(),
            "create_dir_all(" + data().string() + "): File exists (os error 17)");
}

TEST_F(DocumentsTest, DirectoryAtTheDocumentPath) {
  const fs::path path = data() / "settings.json";
  fs::create_directories(path);
  EXPECT_EQ(
      write_document(env_, DocumentName::settings, "{}").error(),
      "rename(" + path.string() + ".tmp -> " + path.string() + "): Is a directory (os error 21)");
  // The temporary file stays behind, holding the text of the failed save.
  EXPECT_EQ(read_file(data() / "settings.json.tmp"), "{}");
  EXPECT_EQ(read_document(env_, DocumentName::settings).error(),
            "read(" + path.string() + "): Is a directory (os error 21)");
  EXPECT_FALSE(read_document_quietly(env_, DocumentName::settings));
}

TEST_F(DocumentsTest, DirectoryAtTheTemporaryPathFailsTheWrite) {
  fs::create_directories(data() / "profile.json.tmp");
  write_file(data() / "profile.json", "old");
  const fs::path tmp = data() / "profile.json.tmp";
  EXPECT_EQ(write_document(env_, DocumentName::profile, "new").error(),
            "write(" + tmp.string() + "): Is a directory (os error 21)");
  EXPECT_EQ(read_document(env_, DocumentName::profile).value(), "old");
}

TEST_F(DocumentsTest, InvalidUtf8FailsTheRead) {
  fs::create_directories(data());
  const fs::path path = data() / "conversations.json";
  write_file(path, "{\"a\":\"\xC0\xAF\"}");
  EXPECT_EQ(read_document(env_, DocumentName::conversations).error(),
            "read(" + path.string() + "): stream did not contain valid UTF-8");
  EXPECT_FALSE(read_document_quietly(env_, DocumentName::conversations));
}

TEST_F(DocumentsTest, LeftoverTemporaryFileDoesNotChangeTheLoad) {
  fs::create_directories(data());
  write_file(data() / "settings.json.tmp", "half-written");
  EXPECT_EQ(read_document(env_, DocumentName::settings).value(), "");
  write_file(data() / "settings.json", "{\"x\":1}");
  EXPECT_EQ(read_document(env_, DocumentName::settings).value(), "{\"x\":1}");
  // The next save truncates and reuses the leftover.
  ASSERT_TRUE(write_document(env_, DocumentName::settings, "{}").has_value());
  EXPECT_EQ(read_document(env_, DocumentName::settings).value(), "{}");
}

TEST_F(DocumentsTest, DataDirectoryThatIsAFileFailsTheRead) {
  write_file(data(), "occupied");
  const fs::path path = data() / "settings.json";
  EXPECT_EQ(read_document(env_, DocumentName::settings).error(),
            "read(" + path.string() + "): Not a directory (os error 20)");
}

}  // namespace
}  // namespace ardimon
