// Term extraction over any text, valid UTF-8 or not, with the abbreviations
// the text itself writes in capitals: every term is non-empty, well-formed
// UTF-8, lower-case, with "ё" folded; every abbreviation has
// two or three code points and is kept as it is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "inference/unicode_text.h"
#include "rag/terms.h"
#include "records/utf8.h"

namespace {

void check_lower_folded(const std::string& text) {
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(ardimon::is_valid_utf8(text));
  FUZZ_CHECK(text.find("\xD1\x91") == std::string::npos);  // ё
  FUZZ_CHECK(text.find(' ') == std::string::npos);
  for (char c : text) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const ardimon::Abbreviations abbreviations = ardimon::find_abbreviations(text);
  for (const std::string& abbreviation : abbreviations) {
    check_lower_folded(abbreviation);
    const std::size_t length = ardimon::count_code_points(abbreviation);
    FUZZ_CHECK(length >= ardimon::kMinAbbreviationLength && length < ardimon::kMinTermLength);
  }
  for (const std::string& term : ardimon::extract_terms(text, abbreviations)) {
    check_lower_folded(term);
  }
  return 0;
}
