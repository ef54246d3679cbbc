// Strict UTF-8 validation for texts read from disk.
//
// Thread contract: pure function, safe from any thread.
#pragma once

#include <string_view>

namespace ardimon {

// True when `bytes` is well-formed UTF-8: shortest encodings only, no UTF-16
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace ardimon
