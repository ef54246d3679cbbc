// What a reference may hold: the bounds a knowledge pack is held to before
// it is used, so that no pack can make a question, the Справочник or the
// passage vectors slow, fail or lock out later packs. The built-in documents
// keep well inside them (their longest section has about 1,800 characters,
// the reference's own rule is about 1,600; they have about 210 sections).
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/calendar.h"

namespace ardimon {

// The longest section, heading included, in characters.
inline constexpr std::size_t kMaxSectionCharacters = 4000;
// Sections of all documents together.
inline constexpr std::size_t kMaxReferenceSections = 1000;
// Markdown containers (quotes, list items, indentation steps) one line opens.
inline constexpr std::size_t kMaxMarkdownNesting = 8;
// Arrays and objects inside one another; a pack needs three.
inline constexpr std::size_t kMaxPackJsonDepth = 8;
// The synonym table's size in bytes (the built-in one has about 11 KB).
inline constexpr std::size_t kMaxSynonymBytes = 262144;
// A document's name in a pack, in bytes.
inline constexpr std::size_t kMaxDocumentNameBytes = 128;
// How far past today a date may lie: clocks and time zones differ a little.
inline constexpr int kFutureDateAllowanceDays = 2;

// The last day a reference may be dated, checked or published on.
CalendarDate latest_allowed_date(CalendarDate today);

// `text` without control characters: C0 (but tab, line feed and carriage
// return), DEL and C1. `text` is valid UTF-8; so is the result.
std::string remove_control_characters(std::string_view text);

// Whether the arrays and objects of the JSON text `text` nest at most
// `depth` deep, read without building anything (brackets inside strings do
// not count). Text that is not JSON may pass; the parser refuses it later.
bool json_depth_within(std::string_view text, std::size_t depth);

// How many Markdown containers the line opens: one per quote mark, per list
// marker and per two columns of indentation before its text (the blank
// that ends a marker is part of it).
std::size_t markdown_nesting(std::string_view line);

// What makes documents too large or too deep, one text per fault: a section
// beyond kMaxSectionCharacters, more than kMaxReferenceSections in all, a
// line beyond kMaxMarkdownNesting. Documents are named "документ N".
std::vector<std::string> content_bound_problems(const std::vector<std::string>& documents);

}  // namespace ardimon
