// Term extraction: the words by which passages and questions meet. A term
// is a run of at least four letters or digits, lower-cased, with "ё" written
// as "е". Passages and questions must go through this same function.
//
// Thread contract: a pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardimon {

inline constexpr std::size_t kMinTermLength = 4;  // in Unicode scalar values

// The terms of `text` in order of occurrence, duplicates kept.
std::vector<std::string> extract_terms(std::string_view text);

}  // namespace ardimon
