// Letters filled with whatever a person (or a page) sends: the input is cut
// at 0x1E into the values of the card dispute letter's fields. Filling
// either refuses or gives lines a document can hold; a DOCX is a zip whose
// document part holds every shown line escaped, never as markup.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "letters/letter.h"
#include "letters/letter_files.h"
#include "letters/letter_templates.h"
#include "records/utf8.h"

namespace {

using ardimon::Letter;

struct ZipFree {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The text of one member of a zip held in memory; empty when it is missing.
std::string zip_member(const std::string& bytes, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  FUZZ_CHECK(source != nullptr);
  std::unique_ptr<zip_t, ZipFree> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) zip_source_free(source);
  FUZZ_CHECK(archive != nullptr);
  zip_stat_t stat;
  if (zip_stat(archive.get(), name, 0, &stat) != 0) return "";
  zip_file_t* file = zip_fopen(archive.get(), name, 0);
  FUZZ_CHECK(file != nullptr);
  std::string out(stat.size, '\0');
  FUZZ_CHECK(zip_fread(file, out.data(), out.size()) == static_cast<zip_int64_t>(out.size()));
  zip_fclose(file);
  return out;
}

bool writable(std::string_view line) {
  if (!ardimon::is_valid_utf8(line)) return false;
  for (unsigned char c : line) {
    if (c < 0x20 && c != '\n') return false;
  }
  return true;
}

// The DOCX keeps a line's parts between breaks as escaped text runs.
void check_escaped_in(const std::string& document, std::string_view line) {
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t end = line.find('\n', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string part = ardimon::xml_escaped(line.substr(at, end - at));
    FUZZ_CHECK(part.find('<') == std::string::npos);
    FUZZ_CHECK(document.find(">" + part + "<") != std::string::npos);
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ardimon::LetterTemplate* letter_template = ardimon::find_letter_template("card-dispute");
  FUZZ_CHECK(letter_template != nullptr);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  nlohmann::json values = nlohmann::json::object();
  for (const ardimon::LetterField& field : letter_template->fields) {
    const std::size_t cut = input.find('\x1e');
    values[field.name] = std::string(input.substr(0, cut));
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  const ardimon::CalendarDate today{std::chrono::year{2026}, std::chrono::month{12},
                                    std::chrono::day{31}};
  auto letter = ardimon::fill_letter(*letter_template, values, {}, today);
  if (!letter) {
    FUZZ_CHECK(ardimon::is_valid_utf8(letter.error()) && !letter.error().empty());
    return 0;
  }
  const std::vector<std::string>* blocks[] = {&letter->addressee, &letter->applicant,
                                              &letter->paragraphs};
  for (const auto* lines : blocks) {
    for (const std::string& line : *lines) FUZZ_CHECK(writable(line));
  }
  FUZZ_CHECK(writable(letter->heading) && writable(letter->signer));

  auto docx = ardimon::letter_docx_bytes(*letter);
  FUZZ_CHECK(docx.has_value());
  FUZZ_CHECK(ardimon::fuzz::starts_with(*docx, "PK\x03\x04"));
  const std::string document = zip_member(*docx, "word/document.xml");
  FUZZ_CHECK(!document.empty());
  for (const auto* lines : blocks) {
    for (const std::string& line : *lines) check_escaped_in(document, line);
  }
  return 0;
}
