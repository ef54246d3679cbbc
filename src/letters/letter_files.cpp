#include "letters/letter_files.h"

namespace ardimon {

std::optional<LetterFormat> letter_format_named(std::string_view name) {
  if (name == "docx") return LetterFormat::docx;
  if (name == "pdf") return LetterFormat::pdf;
  return std::nullopt;
}

std::string_view letter_format_extension(LetterFormat format) {
  return format == LetterFormat::docx ? "docx" : "pdf";
}

std::expected<std::string, std::string> letter_file_bytes(const Letter& letter,
                                                          LetterFormat format) {
  auto bytes = format == LetterFormat::docx ? letter_docx_bytes(letter) : letter_pdf_bytes(letter);
  if (bytes) return bytes;
  const std::string other = format == LetterFormat::docx ? "PDF" : "DOCX";
  return std::unexpected("Не удалось составить файл письма. Сохраните его в " + other +
                         " или попробуйте ещё раз. Подробнее: " + bytes.error());
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ardimon
