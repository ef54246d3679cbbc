// The dates a knowledge section holds for. Every "## " section of a
// knowledge document carries, on the line right after its heading, one of
//
//   <!-- сведения: 2026-12-21 -->
//   <!-- сведения: 2026-12-21; действует до: 2027-01-01 -->
//
// the day its facts were checked and, for a rule with a known end, the first
// day it no longer holds. The line is an HTML comment, so a document still
// reads as plain Markdown; the index strips it from the passage text. A
// section may be out of date from its end day on, or once more than a year
// has passed since its check; it then carries the warning of
// outdated_notice, naming the site its facts are checked on: the first site
// the section names (its «уточняйте на cbr.ru»), else the document's (the
// first site its introduction names).
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/calendar.h"

namespace ardimon {

inline constexpr std::string_view kDateLineStart = "<!-- сведения:";

struct SectionDates {
  CalendarDate checked;
  std::optional<CalendarDate> ends;  // first day the rule no longer holds
  bool operator==(const SectionDates&) const = default;
};

// True for any line that begins like a date line, well formed or not.
bool looks_like_date_line(std::string_view line);

// The dates of a line of exactly one of the two forms, else why it is not.
std::expected<SectionDates, std::string> parse_date_line(std::string_view line);

// From the end day on, or from the day after the check's first anniversary.
bool may_be_outdated(const SectionDates& dates, CalendarDate today);

// "Сведения на 21.12.2026 — могли устареть, проверьте на consultant.ru."
std::string outdated_notice_text(CalendarDate checked, std::string_view site);

// The warning for a section with these dates today, or nothing.
std::optional<std::string> outdated_notice(const std::optional<SectionDates>& dates,
                                           std::string_view site, CalendarDate today);

// The first site ("consultant.ru", "nalog.gov.ru") `text` names; "" when
// there is none.
std::string first_site(std::string_view text);

// The first site named before the document's first "## " line.
std::string document_site(std::string_view document);

// The site a section's warning names: the first the section names, else
// `document_site`.
std::string section_site(std::string_view section, std::string_view document_site);

// What keeps documents from serving as the reference, one text per fault:
// a "## " section without its date line or with a malformed one, a check
// day after `today` (beyond the allowance of knowledge_bounds.h), an end
// day not after the check day, a date line anywhere but right under a
// heading, a document whose introduction names no site, and the faults of
// content_bound_problems. Empty when the documents are sound. Documents are
// named "документ N".
std::vector<std::string> knowledge_problems(const std::vector<std::string>& documents,
                                            CalendarDate today);

// The latest check day of any section of the documents; none without a
// dated section.
std::optional<CalendarDate> latest_check_date(const std::vector<std::string>& documents);

// The sections whose reader is not told when a year's figure ends, one text
// each: a section without an end day that names a year no later than its
// check year as the year a figure holds («в 2026 году», «за 2026 год») and
// no later year at all. A section that gives the next year's figure beside
// the old one, or a rule with no year, is left alone.
std::vector<std::string> undated_year_figures(const std::vector<std::string>& documents);

}  // namespace ardimon
