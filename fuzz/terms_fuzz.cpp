// Term extraction over any text, valid UTF-8 or not: every term is well-
// formed UTF-8 of at least four code points, lower-case, with "ё" folded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "inference/unicode_text.h"
#include "rag/terms.h"
#include "records/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& term : ardimon::extract_terms(text)) {
    FUZZ_CHECK(ardimon::is_valid_utf8(term));
    FUZZ_CHECK(ardimon::count_code_points(term) >= ardimon::kMinTermLength);
    FUZZ_CHECK(term.find("\xD1\x91") == std::string::npos);  // ё
    FUZZ_CHECK(term.find(' ') == std::string::npos);
    for (char c : term) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  return 0;
}
