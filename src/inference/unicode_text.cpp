#include "inference/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace ardimon {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The code point starting at `at`. A byte that does not begin a complete,
// well-formed sequence stands for itself with length 1, so malformed text
// never stalls.
CodePoint code_point_at(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), c);
  if (c < 0) return {static_cast<unsigned char>(text[at]), 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(offset) - at};
}

}  // namespace

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = code_point_at(text, at);
    if (!is_unicode_white_space(cp.value)) {
      if (end == 0) begin = at;
      end = at + cp.length;
    }
    at += cp.length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = code_point_at(text, at);
    if (is_unicode_white_space(cp.value)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + cp.length;
    }
    at += cp.length;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += code_point_at(text, at).length) ++count;
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; at < text.size() && count > 0; --count) at += code_point_at(text, at).length;
  return text.substr(0, at);
}

}  // namespace ardimon
