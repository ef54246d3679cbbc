// Small Unicode helpers over UTF-8 text, on ICU: the White_Space property, trimming
// and splitting by it, and counting or cutting by code points (not bytes).
// Input is expected to be well-formed UTF-8 (it comes from JSON); malformed
// bytes are never split further and count as one code point each.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ardimon {

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

std::size_t count_code_points(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace ardimon
