#include "records/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ardimon {
namespace {

struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validates) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    testing::Values(
        Utf8Case{"empty", "", true}, Utf8Case{"ascii", "{\"a\":1}", true},
        Utf8Case{"cyrillic", "Ардимон", true}, Utf8Case{"three_byte", "\xE2\x82\xAC", true},
        Utf8Case{"four_byte_max", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"nul_byte", std::string("a\0b", 3), true},
        Utf8Case{"lone_continuation", "\x80", false}, Utf8Case{"overlong_two", "\xC0\xAF", false},
        Utf8Case{"overlong_c1", "\xC1\xBF", false},
        Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
        Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", false},
        Utf8Case{"surrogate_low_end", "\xED\xA0\x80", false},
        Utf8Case{"surrogate_high_end", "\xED\xBF\xBF", false},
        Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", true},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false},
        Utf8Case{"f5_lead", "\xF5\x80\x80\x80", false}, Utf8Case{"ff_byte", "\xFF", false},
        Utf8Case{"truncated_two", "\xD0", false}, Utf8Case{"truncated_four", "\xF0\x9F\x98", false},
        Utf8Case{"bad_third", "\xE2\x82\x41", false}, Utf8Case{"latin1_text", "caf\xE9", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ardimon
