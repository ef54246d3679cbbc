// Cleaning of a profile field, which goes into the system turn: whatever
// the user typed, no chat marker may survive, white space is collapsed, and
// the text is at most 256 code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "inference/prompt.h"
#include "inference/unicode_text.h"
#include "records/utf8.h"

namespace {

bool holds_marker(std::string_view text) {
  for (std::string_view marker : {"<|", "|>", "<think>", "</think>"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// Single spaces between words and none at the ends.
bool collapsed(std::string_view text) {
  std::string joined;
  for (std::string_view piece : ardimon::split_unicode_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = ardimon::clean_profile_field(text);
  FUZZ_CHECK(ardimon::count_code_points(cleaned) <= 256);
  FUZZ_CHECK(!holds_marker(cleaned));
  if (!ardimon::is_valid_utf8(text)) return 0;
  FUZZ_CHECK(ardimon::is_valid_utf8(cleaned));
  // The cut comes after the collapsing, so a field cut right after a word
  // keeps that word's following space.
  std::string_view body = cleaned;
  if (ardimon::count_code_points(body) == 256 && body.ends_with(' ')) body.remove_suffix(1);
  FUZZ_CHECK(collapsed(body));
  return 0;
}
