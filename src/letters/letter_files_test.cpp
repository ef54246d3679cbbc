// Every template written as DOCX and PDF and read back by real consumers:
// LibreOffice converts the DOCX files to text, poppler's pdftotext reads
// the PDF files, and both must hold every value as it was typed.
#include "letters/letter_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/test_files.h"
#include "letters/letter_templates.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;
using ardimon::testing::read_file;
using ardimon::testing::TempDir;
using ardimon::testing::write_file;
using Json = nlohmann::json;

constexpr CalendarDate kToday{std::chrono::year{2026}, std::chrono::month{12},
                              std::chrono::day{31}};

// The program's standard output; the test fails when it exits non-zero.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// White space of any kind (justified lines, wraps, no-break spaces) as one space.
std::string words(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool nbsp = text.substr(i).starts_with("\u00A0");
    if (nbsp || text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r' ||
        text[i] == '\f') {
      space = true;
      if (nbsp) ++i;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += text[i];
  }
  return out;
}

struct Filled {
  Json values;
  std::vector<std::string> shown;  // what the letter must hold, as written
};

// A value for every field: markup and quotes in the text fields, Cyrillic
// everywhere, so a lost escape or a broken encoding shows.
Filled sample_values(const LetterTemplate& letter) {
  Filled out;
  int n = 0;
  for (const LetterField& field : letter.fields) {
    ++n;
    const std::string tag = std::to_string(n);
    switch (field.kind) {
      case LetterFieldKind::text:
        out.values[field.name] = "<b>&amp;</b> \"Ёжик\" 'щ' " + tag + " Жук";
        out.shown.push_back("<b>&amp;</b> \"Ёжик\" 'щ' " + tag + " Жук");
        break;
      case LetterFieldKind::multiline:
        out.values[field.name] = "Первая строка " + tag + "\nвторая <i>строка</i> " + tag;
        out.shown.push_back("Первая строка " + tag);
        out.shown.push_back("вторая <i>строка</i> " + tag);
        break;
      case LetterFieldKind::date:
        out.values[field.name] = "2026-11-" + std::string(n < 10 ? "0" : "") + tag;
        out.shown.push_back((n < 10 ? "0" : "") + tag + ".11.2026");
        break;
      case LetterFieldKind::money:
        out.values[field.name] = "1234" + tag + ",5";
        out.shown.push_back("1 234" + tag + ",50");
        break;
    }
  }
  out.shown.push_back("31.12.2026");
  out.shown.push_back(letter.heading.substr(0, letter.heading.find(' ')));
  return out;
}

class LetterFiles : public ::testing::Test {
 protected:
  fs::path write_letter(const std::string& name, const Letter& letter, LetterFormat format) {
    auto bytes = letter_file_bytes(letter, format);
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    const fs::path path = dir.path() / (name + "." + std::string(letter_format_extension(format)));
    write_file(path, bytes.value_or(""));
    return path;
  }

  // LibreOffice's plain-text rendering of each DOCX, converted in one run.
  std::map<std::string, std::string> office_texts(const std::vector<fs::path>& files) {
    std::string command = "soffice -env:UserInstallation=file://" +
                          (dir.path() / "office").string() +
                          " --headless --convert-to 'txt:Text (encoded):UTF8' --outdir " +
                          (dir.path() / "txt").string();
    for (const fs::path& file : files) command += " " + file.string();
    run(command);
    std::map<std::string, std::string> out;
    for (const fs::path& file : files) {
      out[file.stem().string()] = read_file(dir.path() / "txt" / (file.stem().string() + ".txt"));
    }
    return out;
  }

  TempDir dir;
};

TEST_F(LetterFiles, EveryTemplateReadsBackWithEveryValueInBothFormats) {
  std::vector<fs::path> documents;
  std::map<std::string, std::vector<std::string>> expected;
  for (const LetterTemplate& letter_template : letter_templates()) {
    Filled filled = sample_values(letter_template);
    auto letter = fill_letter(letter_template, filled.values, {}, kToday);
    ASSERT_TRUE(letter.has_value()) << letter_template.id << ": " << letter.error();
    documents.push_back(write_letter(letter_template.id, *letter, LetterFormat::docx));
    const fs::path pdf = write_letter(letter_template.id, *letter, LetterFormat::pdf);
    expected[letter_template.id] = filled.shown;

    const std::string pdf_text = words(run("pdftotext -enc UTF-8 " + pdf.string() + " -"));
    for (const std::string& value : filled.shown) {
      EXPECT_NE(pdf_text.find(words(value)), std::string::npos)
          << letter_template.id << " PDF lacks: " << value << "\n"
          << pdf_text;
    }
    // Every font the PDF uses is embedded (the "emb" column of pdffonts).
    std::istringstream fonts(run("pdffonts " + pdf.string()));
    std::string line;
    int font_count = 0;
    for (int row = 0; std::getline(fonts, line); ++row) {
      if (row < 2) continue;
      std::vector<std::string> columns;
      std::istringstream split(line);
      for (std::string column; split >> column;) columns.push_back(column);
      ASSERT_GE(columns.size(), 5u) << line;
      EXPECT_EQ(columns[columns.size() - 5], "yes") << line;
      ++font_count;
    }
    EXPECT_GT(font_count, 0) << letter_template.id;
  }
  for (const auto& [id, text] : office_texts(documents)) {
    ASSERT_FALSE(text.empty()) << id << ": LibreOffice did not convert the DOCX";
    for (const std::string& value : expected[id]) {
      EXPECT_NE(words(text).find(words(value)), std::string::npos)
          << id << " DOCX lacks: " << value << "\n"
          << text;
    }
  }
}

TEST_F(LetterFiles, ALongStoryFlowsOntoMorePagesAndStaysWhole) {
  const LetterTemplate* letter_template = find_letter_template("contractor-claim");
  ASSERT_NE(letter_template, nullptr);
  Filled filled = sample_values(*letter_template);
  std::string story;
  for (int i = 0; story.size() < 30000; ++i) story += "слово" + std::to_string(i) + " ";
  story += "КОНЕЦ";
  filled.values["violation"] = story;
  // One word longer than a line must be broken, not lost or drawn off the page.
  filled.values["work"] = std::string(300, 'W');
  auto letter = fill_letter(*letter_template, filled.values, {}, kToday);
  ASSERT_TRUE(letter.has_value()) << letter.error();
  const fs::path pdf = write_letter("long", *letter, LetterFormat::pdf);
  const std::string info = run("pdfinfo " + pdf.string());
  const std::size_t pages_at = info.find("Pages:");
  ASSERT_NE(pages_at, std::string::npos) << info;
  EXPECT_GE(std::stoi(info.substr(pages_at + 6)), 4) << info;
  EXPECT_NE(info.find("Page size:      595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  std::string pdf_text = run("pdftotext -enc UTF-8 " + pdf.string() + " -");
  std::erase(pdf_text, '\n');
  EXPECT_NE(pdf_text.find("слово3000"), std::string::npos);
  EXPECT_NE(pdf_text.find("КОНЕЦ"), std::string::npos);
  EXPECT_NE(pdf_text.find(std::string(300, 'W')), std::string::npos);
  EXPECT_EQ(pdf_text.find("W-"), std::string::npos) << "a hyphen the text did not have";

  const fs::path docx = write_letter("long", *letter, LetterFormat::docx);
  const std::string text = office_texts({docx})["long"];
  EXPECT_NE(text.find("КОНЕЦ"), std::string::npos);
}

TEST(LetterFormats, OnlyDocxAndPdf) {
  EXPECT_EQ(letter_format_named("docx"), LetterFormat::docx);
  EXPECT_EQ(letter_format_named("pdf"), LetterFormat::pdf);
  for (const char* name : {"", "DOCX", "Pdf", "txt", "docx ", "../pdf"}) {
    EXPECT_FALSE(letter_format_named(name).has_value()) << name;
  }
  EXPECT_EQ(xml_escaped(R"(<a href="x">&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
}

}  // namespace
}  // namespace ardimon
