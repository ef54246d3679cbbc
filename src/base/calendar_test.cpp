#include "base/calendar.h"

#include <gtest/gtest.h>

namespace ardimon {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(Calendar, ReadsOnlyRealDaysInTheIsoForm) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-12-21", true},  {"2028-02-29", true},  {"2027-02-29", false},  {"2026-13-01", false},
      {"2026-00-10", false}, {"2026-12-32", false}, {"2026-1-21", false},   {"26-12-21", false},
      {"2026/12/21", false}, {"2026-12-2a", false}, {" 2026-12-21", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso_date(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(parse_iso_date("2027-01-01"), (CalendarDate{year(2027), month(1), day(1)}));
}

TEST(Calendar, WritesIsoAndRussianForms) {
  const CalendarDate date{year(2027), month(1), day(5)};
  EXPECT_EQ(iso_date_text(date), "2027-01-05");
  EXPECT_EQ(russian_date_text(date), "05.01.2027");
}

TEST(Calendar, OneYearAfterKeepsTheDayOrTakesTheMonthsLast) {
  EXPECT_EQ(one_year_after(CalendarDate{year(2026), month(12), day(21)}),
            (CalendarDate{year(2027), month(12), day(21)}));
  EXPECT_EQ(one_year_after(CalendarDate{year(2028), month(2), day(29)}),
            (CalendarDate{year(2029), month(2), day(28)}));
}

TEST(Calendar, TodayIsARealDay) { EXPECT_TRUE(local_today().ok()); }

}  // namespace
}  // namespace ardimon
