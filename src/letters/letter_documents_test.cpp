#include "letters/letter_documents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/test_files.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;
using ardimon::testing::read_file;
using ardimon::testing::TempDir;
using ardimon::testing::write_file;
using Json = nlohmann::json;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class LetterDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    env.data = dir.path() / "data";
    env.date = CalendarDate{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{31}};
    write_file(dir.path() / "data" / "profile.json",
               R"({"fullName":"Сидоров Семён","address":"г. Омск, ул. Мира, 1","phone":"1"})");
  }

  Json card_fields() const {
    return {{"bankName", "АО «Банк»"},
            {"cardNumber", "*1234"},
            {"operationDate", "30.12.2026"},
            {"amount", "15000"},
            {"details", "Пришло сообщение о списании."}};
  }

  std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    const fs::path folder = dir.path() / "data" / "documents";
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
  }

  TempDir dir;
  FixedEnv env;
};

TEST_F(LetterDocuments, ANewFileForEachLetterReadableByTheOwnerOnly) {
  auto first = make_letter_document(env, "card-dispute", card_fields(), "docx");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, dir.path() / "data" / "documents" / "card-dispute-2026-12-31.docx");
  EXPECT_TRUE(read_file(*first).starts_with("PK\x03\x04"));
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(mode_of(first->parent_path()), 0700u);

  auto second = make_letter_document(env, "card-dispute", card_fields(), "docx");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->filename(), "card-dispute-2026-12-31-2.docx");
  auto pdf = make_letter_document(env, "card-dispute", card_fields(), "pdf");
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  EXPECT_EQ(pdf->filename(), "card-dispute-2026-12-31.pdf");
  EXPECT_TRUE(read_file(*pdf).starts_with("%PDF-"));
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(LetterDocuments, RefusalsWriteNothing) {
  Json missing = card_fields();
  missing.erase("amount");
  Json control = card_fields();
  control["details"] = std::string("текст\0ещё", sizeof "текст\0ещё" - 1);
  struct Case {
    std::string id;
    Json fields;
    std::string format, failure_part;
  };
  const Case cases[] = {
      {"no-such-letter", card_fields(), "docx", "Такого письма нет"},
      {"", card_fields(), "pdf", "Такого письма нет"},
      {"../card-dispute", card_fields(), "pdf", "Такого письма нет"},
      {"card-dispute", card_fields(), "odt", "только в DOCX или PDF"},
      {"card-dispute", card_fields(), "PDF", "только в DOCX или PDF"},
      {"card-dispute", Json::array(), "pdf", "Поля письма"},
      {"card-dispute", missing, "docx", "Заполните поле «Сумма, руб.»"},
      {"card-dispute", control, "pdf", "управляющие символы"},
  };
  for (const Case& c : cases) {
    auto made = make_letter_document(env, c.id, c.fields, c.format);
    ASSERT_FALSE(made.has_value()) << c.id << " " << c.format;
    EXPECT_NE(made.error().find(c.failure_part), std::string::npos) << made.error();
  }
  EXPECT_TRUE(saved().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "documents"));
}

TEST_F(LetterDocuments, AFolderThatCannotBeWrittenIsReportedWithItsPath) {
  write_file(dir.path() / "data" / "documents", "a file where the folder belongs");
  auto made = make_letter_document(env, "card-dispute", card_fields(), "pdf");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("Не удалось сохранить письмо")) << made.error();
  EXPECT_NE(made.error().find("Подробнее: "), std::string::npos) << made.error();
  EXPECT_NE(made.error().find((dir.path() / "data" / "documents").string()), std::string::npos)
      << made.error();
}

}  // namespace
}  // namespace ardimon
