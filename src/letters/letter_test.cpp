#include "letters/letter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/test_files.h"

#include "letters/letter_templates.h"

namespace ardimon {
namespace {

using Json = nlohmann::json;

constexpr CalendarDate kToday{std::chrono::year{2026}, std::chrono::month{12},
                              std::chrono::day{31}};

const LetterTemplate& defect_claim() {
  const LetterTemplate* found = find_letter_template("defect-claim");
  EXPECT_NE(found, nullptr);
  return *found;
}

Json defect_values() {
  return {{"fullName", "Петров Пётр Петрович"},
          {"address", "123456, г. Москва, ул. Ленина, д. 1, кв. 2"},
          {"sellerName", "ООО «Техника»"},
          {"item", "Чайник Ж-100"},
          {"purchaseDate", "2026-12-01"},
          {"price", "2500"},
          {"defect", "Не включается."},
          {"demand", "вернуть уплаченную сумму"}};
}

std::string all_text(const Letter& letter) {
  std::string out;
  for (const auto* lines : {&letter.addressee, &letter.applicant, &letter.paragraphs}) {
    for (const std::string& line : *lines) out += line + "\n";
  }
  return out + letter.heading + "\n" + letter.date + "\n" + letter.signer;
}

TEST(BuiltinLetterTemplates, EveryFileReadsWithItsLawSourcesAndApplicant) {
  ASSERT_GE(letter_templates().size(), 8u);
  for (const LetterTemplate& letter : letter_templates()) {
    SCOPED_TRACE(letter.id);
    EXPECT_FALSE(letter.title.empty());
    EXPECT_FALSE(letter.law.empty());
    EXPECT_GE(letter.sources.size(), 2u);
    EXPECT_TRUE(parse_iso_date(letter.checked).has_value()) << letter.checked;
    ASSERT_GE(letter.fields.size(), 3u);
    EXPECT_EQ(letter.fields[0].name, kApplicantNameField);
    EXPECT_EQ(letter.fields[1].name, kApplicantAddressField);
    EXPECT_FALSE(letter.addressee.empty());
    for (const LetterField& field : letter.fields) EXPECT_FALSE(field.hint.empty()) << field.name;
  }
  // Every section a template is offered under is a heading of the Справочник.
  std::string headings;
  for (const auto& entry : std::filesystem::directory_iterator(ARDIMON_KNOWLEDGE_DIR)) {
    if (entry.path().extension() == ".md") headings += ardimon::testing::read_file(entry.path());
  }
  for (const LetterTemplate& letter : letter_templates()) {
    EXPECT_FALSE(letter.sections.empty()) << letter.id;
    for (const std::string& heading : letter.sections) {
      EXPECT_NE(headings.find("\n## " + heading + "\n"), std::string::npos)
          << letter.id << ": " << heading;
    }
  }
  Json listed = letter_templates_json();
  ASSERT_EQ(listed.size(), letter_templates().size());
  EXPECT_EQ(listed[0]["fields"][0]["kind"], "text");
  EXPECT_EQ(listed[0]["sections"], Json(letter_templates()[0].sections));
}

TEST(LetterTemplateReading, FaultsAreNamed) {
  const std::string good = R"({"id":"t","title":"T","action":"A","description":"D","law":["L"],
    "checked":"2026-12-31","sources":["a","b"],"sections":["S"],"addressee":["{to}"],"heading":"H",
    "body":["{to} {when}"],
    "fields":[{"name":"to","label":"Кому","required":true,"kind":"text","hint":"h"},
              {"name":"when","label":"Когда","required":false,"kind":"date","hint":"h"}]})";
  ASSERT_TRUE(parse_letter_template(good).has_value()) << parse_letter_template(good).error();
  struct Case {
    std::string from, to, failure_part;
  };
  const Case cases[] = {
      {"{to} {when}", "{to} {what}", "unknown field {what}"},
      {"{to} {when}", "{to} when}", "unbalanced brace"},
      {"{to} {when}", "{to} {when", "unbalanced brace"},
      {R"(["a","b"])", R"(["a"])", "fewer than two sources"},
      {R"("kind":"date")", R"("kind":"number")", "unknown kind number"},
      {R"("name":"when")", R"("name":"to")", "given twice"},
      {R"("name":"when")", R"("name":"fullName")", "given twice"},
      {R"("required":false)", R"("required":"no")", "required"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto parsed = parse_letter_template(text);
    ASSERT_FALSE(parsed.has_value()) << c.to;
    EXPECT_NE(parsed.error().find(c.failure_part), std::string::npos) << parsed.error();
  }
  EXPECT_FALSE(parse_letter_template("[]").has_value());
}

TEST(FillLetter, ValuesAreShownAsTheLetterWritesThem) {
  struct Case {
    std::string field, given, shown;
  };
  const Case cases[] = {
      {"purchaseDate", "2026-12-01", "01.12.2026"},
      {"purchaseDate", "01.12.2026", "01.12.2026"},
      {"price", "2500", "2\u00A0500"},
      {"price", "1234567,5", "1\u00A0234\u00A0567,50"},
      {"price", "12 500.05 ₽", "12\u00A0500,05"},
      {"price", "0", "0"},
      {"item", "  <b>&amp;</b> \"Ж\" 'ё'\t", "<b>&amp;</b> \"Ж\" 'ё'"},
      {"item", "две\r\nстроки", "две строки"},
      {"defect", "первая\r\nвторая\rтретья", "первая\nвторая\nтретья"},
      {"demand", "вернуть деньги.", "Прошу: вернуть деньги.\n"},
      {"demand", "вернуть деньги", "Прошу: вернуть деньги.\n"},
      {"item", "Чайник Ж-100.", "товар: Чайник Ж-100., цена"},
  };
  for (const Case& c : cases) {
    Json values = defect_values();
    values[c.field] = c.given;
    auto letter = fill_letter(defect_claim(), values, {}, kToday);
    ASSERT_TRUE(letter.has_value()) << c.given << ": " << letter.error();
    EXPECT_NE(all_text(*letter).find(c.shown), std::string::npos) << c.given << "\n"
                                                                  << all_text(*letter);
  }
}

TEST(FillLetter, RefusalsNameTheFieldAndTheRemedy) {
  struct Case {
    std::string field;
    Json value;
    std::string failure_part;
  };
  const Case cases[] = {
      {"item", "", "Заполните поле «Товар»"},
      {"item", "   \n", "Заполните поле «Товар»"},
      {"item", nullptr, "Заполните поле «Товар»"},
      {"item", 7, "«Товар» должно быть текстом"},
      {"item", Json::array({"x"}), "«Товар» должно быть текстом"},
      {"item", std::string("a\0b", 3), "управляющие символы"},
      {"item", "звонок\u0007", "управляющие символы"},
      {"item", "\u001b[2J", "управляющие символы"},
      {"item", "\u0085", "управляющие символы"},
      {"item", "\xEF\xBF\xBE", "управляющие символы"},
      {"item", "\xff\xfe", "повреждённые символы"},
      {"item", std::string(1001, 'x'), "1 001 знаков, а можно не больше 1 000"},
      {"defect", std::string(100000, 'x'), "100 000 знаков, а можно не больше 20 000"},
      {"purchaseDate", "вчера", "«Дата покупки» не дата"},
      {"purchaseDate", "2026-02-30", "не дата"},
      {"purchaseDate", "31.02.2026", "не дата"},
      {"price", "две тысячи", "«Цена, руб.» не сумма"},
      {"price", "-5", "не сумма"},
      {"price", "1,234", "не сумма"},
      {"price", "1,", "не сумма"},
      {"price", "1234567890123456", "не сумма"},
  };
  for (const Case& c : cases) {
    Json values = defect_values();
    values[c.field] = c.value;
    auto letter = fill_letter(defect_claim(), values, {}, kToday);
    ASSERT_FALSE(letter.has_value()) << c.field << " " << c.value.dump();
    EXPECT_NE(letter.error().find(c.failure_part), std::string::npos) << letter.error();
  }
  Json story = defect_values();
  story["defect"] = std::string(20000, 'x');
  EXPECT_TRUE(fill_letter(defect_claim(), story, {}, kToday).has_value());
}

TEST(FillLetter, TheApplicantComesFromTheProfileUnlessTyped) {
  const UserProfile profile{"Иванова Анна Сергеевна", "1990", "г. Тверь, ул. Мира, 5"};
  Json values = defect_values();
  values.erase("fullName");
  values["address"] = "";
  auto letter = fill_letter(defect_claim(), values, profile, kToday);
  ASSERT_TRUE(letter.has_value()) << letter.error();
  EXPECT_EQ(letter->signer, "Иванова Анна Сергеевна");
  EXPECT_EQ(letter->applicant, (std::vector<std::string>{"Заявитель: Иванова Анна Сергеевна",
                                                         "Адрес: г. Тверь, ул. Мира, 5"}));
  EXPECT_EQ(letter->date, "31.12.2026");

  values["fullName"] = "Петров Пётр";
  letter = fill_letter(defect_claim(), values, profile, kToday);
  ASSERT_TRUE(letter.has_value());
  EXPECT_EQ(letter->signer, "Петров Пётр");

  auto refused = fill_letter(defect_claim(), values, {}, kToday);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("«Адрес заявителя»"), std::string::npos) << refused.error();
}

TEST(FillLetter, AnEmptyOptionalFieldLeavesItsLineOut) {
  Json values = defect_values();
  auto without = fill_letter(defect_claim(), values, {}, kToday);
  values["sellerAddress"] = "г. Москва, ул. Тверская, 1";
  auto with = fill_letter(defect_claim(), values, {}, kToday);
  ASSERT_TRUE(without.has_value() && with.has_value());
  EXPECT_EQ(without->addressee, std::vector<std::string>{"ООО «Техника»"});
  EXPECT_EQ(with->addressee,
            (std::vector<std::string>{"ООО «Техника»", "г. Москва, ул. Тверская, 1"}));
  EXPECT_EQ(without->paragraphs.size(), with->paragraphs.size());
  for (const std::string& text : with->paragraphs) EXPECT_EQ(text.find('{'), std::string::npos);
}

}  // namespace
}  // namespace ardimon
