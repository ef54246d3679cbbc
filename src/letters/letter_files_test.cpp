// Every template written as DOCX and PDF and read back by real consumers:
// LibreOffice lays the DOCX files out and prints them, poppler reads those
// and our own PDF files; all must hold every value as it was typed, on A4
// pages within the letter's margins.
#include "letters/letter_files.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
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

// The text with no white space at all: pdftotext and LibreOffice put line
// breaks, justified gaps and page breaks where the layout wrapped, even
// inside a word the layout had to break.
std::string without_spaces(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\u00A0")) {
      ++i;
      continue;
    }
    if (std::string_view(" \n\t\r\f\v").find(text[i]) == std::string_view::npos) out += text[i];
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
        out.values[field.name] = tag + " 234 567,5";
        out.shown.push_back(tag + "\u00A0234\u00A0567,50");
        break;
    }
  }
  out.shown.push_back("31.12.2026");
  out.shown.push_back(letter.heading.substr(0, letter.heading.find(' ')));
  return out;
}

// Close to the longest story a letter takes (20 000 characters), and one
// word longer than a line, which must be broken, not lost or drawn off the page.
Filled long_values(const LetterTemplate& letter) {
  Filled out = sample_values(letter);
  std::string story;
  for (int i = 0; i < 1800; ++i) story += "слово" + std::to_string(i) + " ";
  out.values["violation"] = story + "КОНЕЦ";
  out.values["work"] = std::string(300, 'W');
  out.shown = {"слово1798 слово1799 КОНЕЦ", std::string(300, 'W')};
  return out;
}

struct WordBox {
  int page;
  double x_min, y_min, x_max, y_max;
};

// The box of every word pdftotext finds, page by page (its -bbox output).
std::vector<WordBox> word_boxes(const std::string& bbox_html) {
  std::vector<WordBox> out;
  int page = 0;
  const std::regex word(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)")re");
  std::istringstream lines(bbox_html);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<page ") != std::string::npos) ++page;
    std::smatch match;
    if (!std::regex_search(line, match, word)) continue;
    out.push_back(
        {page, std::stod(match[1]), std::stod(match[2]), std::stod(match[3]), std::stod(match[4])});
  }
  return out;
}

// The PDF's pages are A4, each has words, and every word lies inside the
// margins of the letter (30 mm left, 15 mm right, 20 mm top and bottom; 1 pt
// for the glyphs' edges). Gives the number of pages.
int check_pages_within_margins(const fs::path& pdf) {
  const std::string info = run("pdfinfo " + pdf.string());
  const std::size_t pages_at = info.find("Pages:");
  EXPECT_NE(pages_at, std::string::npos) << info;
  if (pages_at == std::string::npos) return 0;
  const int pages = std::stoi(info.substr(pages_at + 6));
  // A4 is 595.276 × 841.89 pt; twips round the DOCX's width to 595.3.
  const std::size_t size_at = info.find("Page size:");
  EXPECT_NE(size_at, std::string::npos) << info;
  if (size_at != std::string::npos) {
    double width = 0;
    double height = 0;
    std::istringstream size(info.substr(size_at + 10));
    std::string by;
    size >> width >> by >> height;
    EXPECT_NEAR(width, 595.276, 0.1) << info;
    EXPECT_NEAR(height, 841.89, 0.1) << info;
  }
  const double mm = 72.0 / 25.4;
  std::vector<int> words_on_page(pages + 1, 0);
  for (const WordBox& box : word_boxes(run("pdftotext -bbox " + pdf.string() + " -"))) {
    if (box.page < 1 || box.page > pages) {
      ADD_FAILURE() << pdf << ": a word on page " << box.page;
      continue;
    }
    ++words_on_page[box.page];
    EXPECT_GE(box.x_min, 30 * mm - 1) << pdf << " page " << box.page;
    EXPECT_LE(box.x_max, 595.276 - 15 * mm + 1) << pdf << " page " << box.page;
    EXPECT_GE(box.y_min, 20 * mm - 1) << pdf << " page " << box.page;
    EXPECT_LE(box.y_max, 841.89 - 20 * mm + 1) << pdf << " page " << box.page;
  }
  for (int page = 1; page <= pages; ++page) {
    EXPECT_GT(words_on_page[page], 0) << pdf << " page " << page;
  }
  return pages;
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

  fs::path write_filled(const std::string& name, const LetterTemplate& letter_template,
                        const Json& values, LetterFormat format) {
    auto letter = fill_letter(letter_template, values, {}, kToday);
    EXPECT_TRUE(letter.has_value()) << name << ": " << letter.error();
    return write_letter(name, letter.value_or(Letter{}), format);
  }

  // Each DOCX as LibreOffice lays it out and prints it to PDF, in one run.
  std::map<std::string, fs::path> office_pdfs(const std::vector<fs::path>& files) {
    std::string command =
        "soffice -env:UserInstallation=file://" + (dir.path() / "office").string() +
        " --headless --convert-to pdf --outdir " + (dir.path() / "office-pdf").string();
    for (const fs::path& file : files) command += " " + file.string();
    run(command);
    std::map<std::string, fs::path> out;
    for (const fs::path& file : files) {
      out[file.stem().string()] = dir.path() / "office-pdf" / (file.stem().string() + ".pdf");
    }
    return out;
  }

  TempDir dir;
};

// LibreOffice starts once, for every template's DOCX and a long one.
TEST_F(LetterFiles, LibreOfficeOpensEveryDocxWithEveryValue) {
  std::vector<fs::path> documents;
  std::map<std::string, std::vector<std::string>> expected;
  for (const LetterTemplate& letter_template : letter_templates()) {
    Filled filled = sample_values(letter_template);
    documents.push_back(
        write_filled(letter_template.id, letter_template, filled.values, LetterFormat::docx));
    expected[letter_template.id] = filled.shown;
  }
  const LetterTemplate* contractor = find_letter_template("contractor-claim");
  ASSERT_NE(contractor, nullptr);
  Filled long_letter = long_values(*contractor);
  documents.push_back(write_filled("long", *contractor, long_letter.values, LetterFormat::docx));
  expected["long"] = long_letter.shown;

  const auto printed = office_pdfs(documents);
  ASSERT_EQ(printed.size(), expected.size());
  for (const auto& [id, pdf] : printed) {
    ASSERT_TRUE(fs::exists(pdf)) << id << ": LibreOffice did not convert the DOCX";
    const std::string text = run("pdftotext -raw -enc UTF-8 " + pdf.string() + " -");
    for (const std::string& value : expected[id]) {
      EXPECT_NE(without_spaces(text).find(without_spaces(value)), std::string::npos)
          << id << " DOCX lacks: " << value << "\n"
          << text;
    }
    // LibreOffice kept the page and the margins the DOCX asks for.
    const int pages = check_pages_within_margins(pdf);
    EXPECT_GE(pages, id == "long" ? 4 : 1) << id;
  }
}

TEST_F(LetterFiles, EveryTemplatesPdfHoldsEveryValueWithItsFontsEmbedded) {
  for (const LetterTemplate& letter_template : letter_templates()) {
    Filled filled = sample_values(letter_template);
    const fs::path pdf =
        write_filled(letter_template.id, letter_template, filled.values, LetterFormat::pdf);
    const std::string pdf_text =
        without_spaces(run("pdftotext -raw -enc UTF-8 " + pdf.string() + " -"));
    for (const std::string& value : filled.shown) {
      EXPECT_NE(pdf_text.find(without_spaces(value)), std::string::npos)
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
}

TEST_F(LetterFiles, ALongStoryFlowsOntoMorePagesWithinTheMargins) {
  const LetterTemplate* contractor = find_letter_template("contractor-claim");
  ASSERT_NE(contractor, nullptr);
  Filled filled = long_values(*contractor);
  const fs::path pdf = write_filled("long", *contractor, filled.values, LetterFormat::pdf);
  EXPECT_GE(check_pages_within_margins(pdf), 4);
  const std::string pdf_text =
      without_spaces(run("pdftotext -raw -enc UTF-8 " + pdf.string() + " -"));
  for (const std::string& value : filled.shown) {
    EXPECT_NE(pdf_text.find(without_spaces(value)), std::string::npos)
        << value << "\n... "
        << pdf_text.substr(pdf_text.size() - std::min<std::size_t>(pdf_text.size(), 3000));
  }
  EXPECT_EQ(pdf_text.find("W-"), std::string::npos) << "a hyphen the text did not have";
}

// A system without a font that has Russian letters: the PDF is refused in
// Russian, with the way out (DOCX) and the detail, and the DOCX still works.
TEST_F(LetterFiles, WithoutACyrillicFontThePdfIsRefusedInRussian) {
  const fs::path config = dir.path() / "fonts.conf";
  write_file(config, "<?xml version=\"1.0\"?><fontconfig><dir>" +
                         (dir.path() / "no-fonts").string() + "</dir><cachedir>" +
                         (dir.path() / "cache").string() + "</cachedir></fontconfig>");
  const char* kept = std::getenv("FONTCONFIG_FILE");
  const std::string before = kept ? kept : "";
  ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
  ASSERT_TRUE(FcInitReinitialize());
  const LetterTemplate* card = find_letter_template("card-dispute");
  ASSERT_NE(card, nullptr);
  auto letter = fill_letter(*card, sample_values(*card).values, {}, kToday);
  ASSERT_TRUE(letter.has_value());
  auto pdf = letter_file_bytes(*letter, LetterFormat::pdf);
  auto docx = letter_file_bytes(*letter, LetterFormat::docx);
  if (kept) {
    ::setenv("FONTCONFIG_FILE", before.c_str(), 1);
  } else {
    ::unsetenv("FONTCONFIG_FILE");
  }
  EXPECT_TRUE(FcInitReinitialize());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(pdf.error().starts_with("Не удалось составить файл письма. Сохраните его в DOCX"))
      << pdf.error();
  EXPECT_NE(pdf.error().find("Подробнее: pdf: no serif font with Cyrillic letters"),
            std::string::npos)
      << pdf.error();
  EXPECT_TRUE(docx.has_value());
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
