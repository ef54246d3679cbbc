#include "rag/terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ardimon {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(ExtractTerms, Table) {
  const Abbreviations abbreviations = {"ип", "ндс", "жку"};
  const struct {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"Из-за", {}},
      {"НДФЛ", {"ндфл"}},
      {"2024", {"2024"}},
      {"ИП", {"ип"}},               // a known abbreviation
      {"ип и ндс", {"ип", "ндс"}},  // typed in lower case
      {"ОМС", {}},                  // short, and not among the abbreviations
      {"Ёлочный Ёж", {"елочн"}},
      {"Налог, налог и НАЛОГ", {"налог", "налог", "налог"}},
      {"квартплата квартплату квартплате", {"квартплат", "квартплат", "квартплат"}},
      {"Как и сколько можно, мне нужно ли", {}},  // words of no topic
      {"ΟΔΟΣ", {"οδος"}},  // word-final capital sigma becomes ς; not Russian, not stemmed
      {"", {}},
      {"ст. 18 Закона №2300-1", {"закон", "2300"}},
      {"abcd,efg;HIJKL", {"abcd", "hijkl"}},
      {"x²³⁴⁵", {"x²³⁴⁵"}},    // superscript digits are numbers (No)
      {"Ⅻ Ⅻ ⅫⅫⅫⅫ", {"ⅻⅻⅻⅻ"}},  // letter numbers (Nl), lower-cased
      {"e-mail@почта.рф", {"mail", "почт"}},
      {"\xFF\xFFабвг", {"абвг"}},  // invalid bytes separate
  };
  for (const auto& c : cases) {
    EXPECT_THAT(extract_terms(c.text, abbreviations), ElementsAreArray(c.terms)) << c.text;
  }
}

TEST(ExtractTerms, FinalSigmaOnlyAtTheEndOfAWord) {
  // Σ inside a word lowers to σ, at its end to ς.
  EXPECT_THAT(extract_terms("ΣΟΦΙΑΣ", {}), ElementsAreArray({"σοφιας"}));
}

TEST(FindAbbreviations, ShortWordsWrittenInCapitals) {
  EXPECT_THAT(find_abbreviations("Оплата ЖКУ, НДС и ИП; «Ёж» и ЁЖИ; РФ-2 и В. НДФЛ х2 Ип"),
              UnorderedElementsAre("жку", "ндс", "ип", "ежи", "рф"));
  EXPECT_THAT(find_abbreviations("маленькие буквы и Одно Слово"), IsEmpty());
}

TEST(StemWord, RussianWordFormsShareAStem) {
  const struct {
    const char* word;
    const char* stem;
  } cases[] = {
      {"квартплата", "квартплат"}, {"квартплату", "квартплат"}, {"загранпаспорта", "загранпаспорт"},
      {"вычеты", "вычет"},         {"вычетов", "вычет"},        {"wildberries", "wildberries"},
  };
  for (const auto& c : cases) EXPECT_EQ(stem_word(c.word), c.stem) << c.word;
}

}  // namespace
}  // namespace ardimon
