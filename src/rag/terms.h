// Term extraction: the words by which passages and questions meet. A word is
// a run of letters or digits, lower-cased, with "ё" written as "е". Words
// that carry no topic («как», «можно», «мне») are dropped; a word shorter
// than four characters is kept only when it is one of the abbreviations the
// documents use («ЖКУ», «НДС», «ИП»); every other word is reduced to its stem
// by the Snowball Russian stemmer, so «квартплату» and «квартплате» meet.
// Passages and questions must go through this same function, with the same
// abbreviations.
//
// Thread contract: pure functions, safe from any thread (each thread stems
// with a stemmer of its own).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ardimon {

inline constexpr std::size_t kMinTermLength = 4;          // in Unicode scalar values
inline constexpr std::size_t kMinAbbreviationLength = 2;  // shorter words never count

// Abbreviations shorter than kMinTermLength, lower-cased and ё-folded.
using Abbreviations = std::unordered_set<std::string>;

// The words of two or three characters that `text` writes in capitals, all
// of them letters: «ЖКУ», «ИП», «РФ».
Abbreviations find_abbreviations(std::string_view text);

// A word that carries no topic; `word` is lower-case with "ё" folded.
bool is_stop_word(std::string_view word);

// The Snowball Russian stem of a lower-case word; words of other scripts
// come back unchanged.
std::string stem_word(std::string_view word);

// The terms of `text` in order of occurrence, duplicates kept.
std::vector<std::string> extract_terms(std::string_view text, const Abbreviations& abbreviations);

}  // namespace ardimon
