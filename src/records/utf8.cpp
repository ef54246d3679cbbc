#include "records/utf8.h"

#include <cstddef>
#include <optional>

namespace ardimon {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence led by `lead`, with the allowed range of its second
// byte (the narrowed ranges rule out overlongs, surrogates and > U+10FFFF).
struct Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

std::optional<Lead> classify(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return Lead{2, 0x80, 0xBF};
  if (lead == 0xE0) return Lead{3, 0xA0, 0xBF};
  if (lead == 0xED) return Lead{3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return Lead{3, 0x80, 0xBF};
  if (lead == 0xF0) return Lead{4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return Lead{4, 0x80, 0xBF};
  if (lead == 0xF4) return Lead{4, 0x80, 0x8F};
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::optional<Lead> shape = classify(lead);
    if (!shape || bytes.size() - i < shape->length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < shape->second_min || second > shape->second_max) return false;
    for (std::size_t k = 2; k < shape->length; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
    }
    i += shape->length;
  }
  return true;
}

}  // namespace ardimon
