// Trimming of Unicode white space (the White_Space property) at both ends of
// a UTF-8 text.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace ardimon {

// The text without leading and trailing white space; a view into `text`.
// Bytes that are not valid UTF-8 count as non-white.
std::string_view trim_white_space(std::string_view text);

}  // namespace ardimon
