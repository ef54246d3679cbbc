// A filled letter: a template's text with the person's values in it, ready
// for a file writer. Filling checks every value first; a refusal is a
// Russian sentence that names the field and says what to do.
//
// Thread contract: pure functions over their arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "letters/letter_templates.h"
#include "records/records.h"

namespace ardimon {

// Longest values, in characters: a line of a form and a story of several pages.
inline constexpr std::size_t kLetterLineLimit = 1000;
inline constexpr std::size_t kLetterStoryLimit = 20000;

struct Letter {
  std::vector<std::string> addressee;  // «Кому» lines, right-aligned
  std::vector<std::string> applicant;  // «От кого» lines, right-aligned
  std::string heading;
  std::vector<std::string> paragraphs;  // may hold line breaks ('\n')
  std::string date;                     // "31.12.2026"
  std::string signer;                   // the applicant's name under the signature line
};

// One value as the letter shows it, checked as fill_letter checks every
// value: valid UTF-8, no control characters, within the field's length, a
// date or a sum read and written the letter's way (31.12.2026; 12 500,50
// with a no-break space). Empty stays empty. The refusal names the field.
std::expected<std::string, std::string> letter_field_value(const LetterField& field,
                                                           const std::string& raw);

// Fills `letter` with `values` (a JSON object of strings; other keys are
// ignored). The applicant's name and address fall back to `profile`. Values
// are text: markup stays as it is written.
std::expected<Letter, std::string> fill_letter(const LetterTemplate& letter,
                                               const nlohmann::json& values,
                                               const UserProfile& profile, CalendarDate today);

}  // namespace ardimon
