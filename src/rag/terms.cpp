#include "rag/terms.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace ardimon {
namespace {

constexpr UChar32 kSmallIo = 0x0451;  // ё
constexpr UChar32 kSmallIe = 0x0435;  // е

bool is_ascii_alnum(UChar32 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_term_char(UChar32 c) {
  if (is_ascii_alnum(c)) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

void keep_if_long(const icu::UnicodeString& piece, std::int32_t code_points,
                  std::vector<std::string>& terms) {
  if (code_points < static_cast<std::int32_t>(kMinTermLength)) return;
  std::string utf8;
  piece.toUTF8String(utf8);
  terms.push_back(std::move(utf8));
}

}  // namespace

std::vector<std::string> extract_terms(std::string_view text) {
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the full, language-neutral mapping, including the
  // final-sigma rule.
  lower.toLower(icu::Locale::getRoot());
  std::vector<std::string> terms;
  icu::UnicodeString piece;
  std::int32_t piece_length = 0;
  for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    UChar32 c = lower.char32At(i);
    if (c == kSmallIo) c = kSmallIe;
    if (is_term_char(c)) {
      piece.append(c);
      ++piece_length;
      continue;
    }
    keep_if_long(piece, piece_length, terms);
    piece.remove();
    piece_length = 0;
  }
  keep_if_long(piece, piece_length, terms);
  return terms;
}

}  // namespace ardimon
