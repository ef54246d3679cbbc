// Calendar dates as the reference and the prompt use them: read strictly
// from the ISO form "2026-12-21", written the Russian way "21.12.2026", and
// today's date by this computer's clock and time zone.
//
// Thread contract: pure functions, except local_today, which reads the
// clock; all are safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ardimon {

using CalendarDate = std::chrono::year_month_day;

// "YYYY-MM-DD" with exactly four, two and two digits naming a real day;
// nothing for anything else.
std::optional<CalendarDate> parse_iso_date(std::string_view text);

// "2026-12-21".
std::string iso_date_text(CalendarDate date);

// "21.12.2026".
std::string russian_date_text(CalendarDate date);

// The same day one year later; 29 February becomes 28 February.
CalendarDate one_year_after(CalendarDate date);

// Today in the local time zone.
CalendarDate local_today();

}  // namespace ardimon
