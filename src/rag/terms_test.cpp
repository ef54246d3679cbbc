#include "rag/terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ardimon {
namespace {

using ::testing::ElementsAreArray;

TEST(ExtractTerms, Table) {
  const struct {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"Из-за", {}},
      {"НДФЛ", {"ндфл"}},
      {"2024", {"2024"}},
      {"ИП", {}},
      {"Ёлочный Ёж", {"елочный"}},
      {"Налог, налог и НАЛОГ", {"налог", "налог", "налог"}},
      {"ΟΔΟΣ", {"οδος"}},  // word-final capital sigma becomes ς
      {"", {}},
      {"ст. 18 Закона №2300-1", {"закона", "2300"}},
      {"abcd,efg;HIJKL", {"abcd", "hijkl"}},
      {"x²³⁴⁵", {"x²³⁴⁵"}},    // superscript digits are numbers (No)
      {"Ⅻ Ⅻ ⅫⅫⅫⅫ", {"ⅻⅻⅻⅻ"}},  // letter numbers (Nl), lower-cased
      {"e-mail@почта.рф", {"mail", "почта"}},
      {"\xFF\xFFабвг", {"абвг"}},  // invalid bytes separate
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_terms(c.text), ElementsAreArray(c.terms)) << c.text;
  }
}

TEST(ExtractTerms, FinalSigmaOnlyAtTheEndOfAWord) {
  // Σ inside a word lowers to σ, at its end to ς.
  EXPECT_THAT(extract_terms("ΣΟΦΙΑΣ"), ElementsAreArray({"σοφιας"}));
}

}  // namespace
}  // namespace ardimon
