#include "rag/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace ardimon {
namespace {

// Length in bytes of the white-space code point starting at `i`, or 0.
std::size_t white_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, offset, length, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(offset) - i;
}

// Start of the code point that ends just before `end` (and not before
// `begin`), when it is white; otherwise `end`.
std::size_t white_before(std::string_view text, std::size_t begin, std::size_t end) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto offset = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s, static_cast<std::int32_t>(begin), offset, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return end;
  return static_cast<std::size_t>(offset);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = white_before(text, begin, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ardimon
