#include "rag/knowledge_pack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inference/unicode_text.h"
#include "rag/builtin_texts.h"
#include "rag/knowledge_bounds.h"

namespace ardimon {
namespace {

using nlohmann::json;
using namespace std::string_literals;

CalendarDate date(int y, unsigned m, unsigned d) {
  return CalendarDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

const CalendarDate kToday = date(2026, 12, 21);

const std::string kDocument =
    "# Документ\n\nПроверяйте на consultant.ru.\n\n## Раздел\n<!-- сведения: 2026-12-21 "
    "-->\n\nТекст раздела.\n";

// A document with one section checked on `checked`.
std::string with_section(const std::string& checked, const std::string& body) {
  return "# Документ\n\nПроверяйте на consultant.ru.\n\n## Раздел\n<!-- сведения: " + checked +
         " -->\n\n" + body + "\n";
}

// The body that makes with_section's section `characters` characters long,
// heading and date line included.
std::string long_body(std::size_t characters) {
  const std::size_t prefix = count_code_points("## Раздел\n<!-- сведения: 2026-12-21 -->\n\n");
  std::string body;
  for (std::size_t i = prefix; i < characters; ++i) body += "ж";
  return body;
}

std::string many_sections(std::size_t count) {
  std::string text = "# Документ\n\nПроверяйте на consultant.ru.\n";
  for (std::size_t i = 0; i < count; ++i) {
    text += "\n## Раздел " + std::to_string(i) + "\n<!-- сведения: 2026-12-21 -->\n\nТекст.\n";
  }
  return text;
}

json sound_pack() {
  return json{{"format", 1},
              {"version", 2},
              {"date", "2026-12-21"},
              {"documents", json::array({{{"name", "01-a.md"}, {"text", kDocument}},
                                         {{"name", "02-b.md"}, {"text", kDocument}}})},
              {"synonyms", "возврат / вернуть\n"}};
}

TEST(KnowledgePack, ASoundPackIsReadWhole) {
  auto pack = parse_knowledge_pack(sound_pack().dump(), 2, kToday);
  ASSERT_TRUE(pack.has_value()) << pack.error();
  EXPECT_EQ(pack->version, 2u);
  EXPECT_EQ(pack->date, date(2026, 12, 21));
  ASSERT_EQ(pack->documents.size(), 2u);
  EXPECT_EQ(pack->documents[1], (KnowledgePackDocument{"02-b.md", kDocument}));
  EXPECT_EQ(pack->synonyms, "возврат / вернуть\n");
  EXPECT_EQ(parse_knowledge_pack(encode_knowledge_pack(*pack), 2, kToday), pack);
}

TEST(KnowledgePack, WhatMakesAPackUnsound) {
  const auto changed = [](auto change) {
    json pack = sound_pack();
    change(pack);
    return pack.dump();
  };
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"not json", "{\"format\": 1,", "not one JSON object"},
      {"a list", "[]", "not one JSON object"},
      {"cut", sound_pack().dump().substr(0, 200), "not one JSON object"},
      {"not utf-8", "{\"format\":1,\"x\":\"\xff\"}", "not one JSON object"},
      {"other format", changed([](json& p) { p["format"] = 2; }), "\"format\" is not 1"},
      {"no version", changed([](json& p) { p.erase("version"); }), "\"version\""},
      {"version 0", changed([](json& p) { p["version"] = 0; }), "\"version\""},
      {"negative version", changed([](json& p) { p["version"] = -3; }), "\"version\""},
      {"version as text", changed([](json& p) { p["version"] = "2"; }), "\"version\""},
      {"bad date", changed([](json& p) { p["date"] = "21.12.2026"; }), "\"date\""},
      {"no documents", changed([](json& p) { p.erase("documents"); }), "no \"documents\""},
      {"one document short", changed([](json& p) { p["documents"].erase(1); }),
       "expected 2 documents, found 1"},
      {"document without text", changed([](json& p) { p["documents"][0].erase("text"); }),
       "document 1 is not {name, text}"},
      {"empty text", changed([](json& p) { p["documents"][1]["text"] = ""; }),
       "document 2 has an empty name or text"},
      {"undated section", changed([](json& p) {
         p["documents"][1]["text"] = "# Д\n\nСм. consultant.ru.\n\n## Раздел\n\nТекст.\n";
       }),
       "документ 2: «Раздел»: no date line"},
      {"synonyms not text", changed([](json& p) { p["synonyms"] = json::array(); }),
       "\"synonyms\" is not text"},
      // A date in the future would outrank every later pack for good.
      {"dated 9999-12-31", changed([](json& p) { p["date"] = "9999-12-31"; }),
       "\"date\" 9999-12-31 is after today"},
      {"dated three days ahead", changed([](json& p) { p["date"] = "2026-12-24"; }),
       "\"date\" 2026-12-24 is after today"},
      {"a section checked in 2062",
       changed([](json& p) { p["documents"][1]["text"] = with_section("2062-12-21", "Текст."); }),
       "документ 2: «Раздел»: check date after today: 2062-12-21"},
      {"no dated section", changed([](json& p) {
         for (auto& document : p["documents"]) document["text"] = "# Д\n\nСм. consultant.ru.\n";
       }),
       "no dated section"},
      // Content bounds.
      {"a section of 8,001 characters", changed([](json& p) {
         p["documents"][0]["text"] =
             with_section("2026-12-21", long_body(kMaxSectionCharacters + 1));
       }),
       "«Раздел»: a section of 4001 characters, more than 4000"},
      {"1,001 sections", changed([](json& p) { p["documents"][0]["text"] = many_sections(998); }),
       "1001 sections, more than 1000"},
      {"quotes nine deep", changed([](json& p) {
         p["documents"][1]["text"] = with_section("2026-12-21", "> > > > > > > > > цитата");
       }),
       "документ 2: line 8 nests 9 deep, more than 8"},
      {"lists nine deep on one line", changed([](json& p) {
         p["documents"][1]["text"] = with_section("2026-12-21", "- - - - - - - - - x");
       }),
       "nests 9 deep"},
      {"JSON nested nine deep", "{\"format\":1,\"x\":[[[[[[[[{}]]]]]]]]}",
       "nested more than 8 deep"},
      {"a million brackets", std::string(1000000, '['), "nested more than 8 deep"},
      {"the same name twice", changed([](json& p) { p["documents"][1]["name"] = "01-a.md"; }),
       "document 2 has the name of an earlier one"},
      {"a name of two lines", changed([](json& p) { p["documents"][0]["name"] = "01-a.md\n02"; }),
       "document 1 has a name that is too long, not one line"},
      {"a name of 129 bytes",
       changed([](json& p) { p["documents"][0]["name"] = std::string(129, 'a'); }),
       "document 1 has a name that is too long"},
      {"a name with a number sign", changed([](json& p) { p["documents"][0]["name"] = "01#a.md"; }),
       "document 1 has a name that is too long, not one line or holds \"#\""},
      {"synonyms over 256 KiB",
       changed([](json& p) { p["synonyms"] = std::string(kMaxSynonymBytes + 1, 'a'); }),
       "\"synonyms\" is longer than 262144 bytes"},
  };
  for (const auto& c : cases) {
    auto pack = parse_knowledge_pack(c.text, 2, kToday);
    ASSERT_FALSE(pack.has_value()) << c.name;
    EXPECT_TRUE(pack.error().starts_with("not a sound knowledge pack: ")) << pack.error();
    EXPECT_NE(pack.error().find(c.reason), std::string::npos) << c.name << ": " << pack.error();
  }
}

TEST(KnowledgePack, ASynonymTableIsOptional) {
  json pack = sound_pack();
  pack.erase("synonyms");
  auto parsed = parse_knowledge_pack(pack.dump(), 2, kToday);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->synonyms, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(encode_knowledge_pack(*parsed)).contains("synonyms"), false);
}

TEST(KnowledgePack, ControlCharactersAreTakenOutAsThePackIsRead) {
  json raw = sound_pack();
  const std::string dirty =
      with_section("2026-12-21", "Те\x01кст\tс\x7f таб\u0085уляцией\r\nи нулём\x00."s);
  const std::string clean = with_section("2026-12-21", "Текст\tс табуляцией\r\nи нулём.");
  raw["documents"][0]["text"] = dirty;
  raw["synonyms"] = "возврат\x00 / вернуть\n"s;
  auto pack = parse_knowledge_pack(raw.dump(), 2, kToday);
  ASSERT_TRUE(pack.has_value()) << pack.error();
  EXPECT_EQ(pack->documents[0].text, clean);
  EXPECT_EQ(pack->synonyms, "возврат / вернуть\n");
  EXPECT_EQ(remove_control_characters("\xc2\xa0ё\xc2\x9f"), "\xc2\xa0ё");
}

// What lies right at a bound is still a sound pack.
TEST(KnowledgePack, WhatIsJustWithinTheBoundsIsTaken) {
  const auto changed = [](auto change) {
    json pack = sound_pack();
    change(pack);
    return pack.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dated two days ahead", changed([](json& p) {
         p["date"] = "2026-12-23";
         p["documents"][0]["text"] = with_section("2026-12-23", "Текст.");
       })},
      {"a section of 4,000 characters", changed([](json& p) {
         p["documents"][0]["text"] = with_section("2026-12-21", long_body(kMaxSectionCharacters));
       })},
      {"1,000 sections", changed([](json& p) { p["documents"][0]["text"] = many_sections(997); })},
      {"quotes eight deep", changed([](json& p) {
         p["documents"][1]["text"] = with_section("2026-12-21", "> > > > > > > > цитата");
       })},
      {"a name of 128 bytes",
       changed([](json& p) { p["documents"][0]["name"] = std::string(128, 'a'); })},
      {"a Cyrillic name", changed([](json& p) { p["documents"][0]["name"] = "01-возврат.md"; })},
  };
  for (const auto& c : cases) {
    auto pack = parse_knowledge_pack(c.text, 2, kToday);
    EXPECT_TRUE(pack.has_value()) << c.name << ": " << pack.error();
  }
  auto ahead = parse_knowledge_pack(cases[0].text, 2, kToday);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(pack_edition(*ahead), date(2026, 12, 23));
}

// A pack is as new as its content: a date its sections do not bear out
// does not count, an earlier one does.
TEST(KnowledgePack, ItsEditionIsTheDayItsContentHoldsFor) {
  KnowledgePack pack = *parse_knowledge_pack(sound_pack().dump(), 2, kToday);
  const struct {
    CalendarDate claimed;
    CalendarDate edition;
  } cases[] = {{date(2027, 1, 15), date(2026, 12, 21)},
               {date(2026, 12, 21), date(2026, 12, 21)},
               {date(2026, 12, 1), date(2026, 12, 1)}};
  for (const auto& c : cases) {
    pack.date = c.claimed;
    EXPECT_EQ(pack_edition(pack), c.edition) << iso_date_text(c.claimed);
    const KnowledgeIndex index = build_pack_index(pack);
    EXPECT_EQ(index.edition, c.edition) << iso_date_text(c.claimed);
    EXPECT_EQ(index.pack_version, 2u);
  }
  const KnowledgeIndex index = build_pack_index(pack);
  ASSERT_EQ(index.passages.size(), 4u);
  EXPECT_EQ(index.passages[1].text, "## Раздел\n\nТекст раздела.");
  EXPECT_EQ(index.documents[1].name, "02-b.md");
  EXPECT_EQ(index.passages[3].key, "02-b.md#Раздел");
}

TEST(KnowledgePack, OnlyALaterEditionOrAHigherVersionSupersedes) {
  KnowledgeIndex current;
  current.edition = date(2026, 12, 21);
  current.pack_version = 2;
  const KnowledgePack content = *parse_knowledge_pack(sound_pack().dump(), 2, kToday);
  const auto checked_on = [&content](const std::string& day) {
    KnowledgePack pack = content;
    for (auto& document : pack.documents) document.text = with_section(day, "Текст.");
    return pack;
  };
  const struct {
    const char* name;
    std::string checked;
    CalendarDate claimed;
    std::uint64_t version;
    bool newer;
  } cases[] = {
      {"same day, higher version", "2026-12-21", date(2026, 12, 21), 3, true},
      {"same day, same version", "2026-12-21", date(2026, 12, 21), 2, false},
      {"same day, lower version", "2026-12-21", date(2026, 12, 21), 1, false},
      {"a later day", "2027-01-10", date(2027, 1, 10), 1, true},
      {"an earlier day", "2026-12-20", date(2026, 12, 20), 9, false},
      // An old reference under a new date: the built-in edition of a newer
      // release stays in use.
      {"old content, later claim", "2026-06-01", date(2027, 1, 10), 9, false},
      {"new content, earlier claim", "2027-01-10", date(2026, 12, 1), 9, false},
  };
  for (const auto& c : cases) {
    KnowledgePack pack = checked_on(c.checked);
    pack.date = c.claimed;
    pack.version = c.version;
    EXPECT_EQ(supersedes(pack, current), c.newer) << c.name;
  }
  EXPECT_TRUE(supersedes(content, KnowledgeIndex{}));
}

// The built-in documents, packed and read back, give the same passages.
TEST(KnowledgePack, TheBuiltInDocumentsMakeASoundPack) {
  KnowledgePack pack;
  pack.version = 1;
  pack.date = date(2026, 12, 21);
  const std::vector<std::string> names = knowledge_document_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    pack.documents.push_back({names[i], unscramble_text(knowledge_documents()[i])});
  }
  auto read = parse_knowledge_pack(encode_knowledge_pack(pack), knowledge_documents().size(),
                                   local_today());
  ASSERT_TRUE(read.has_value()) << read.error();
  const KnowledgeIndex index = build_pack_index(*read);
  const KnowledgeIndex& builtin = knowledge_index();
  ASSERT_EQ(index.passages.size(), builtin.passages.size());
  for (std::size_t i = 0; i < index.passages.size(); ++i) {
    EXPECT_EQ(index.passages[i].text, builtin.passages[i].text);
    EXPECT_EQ(index.passages[i].key, builtin.passages[i].key);
  }
  EXPECT_EQ(builtin.passages.front().key.substr(0, 14), "01-vozvrat.md#");
}

}  // namespace
}  // namespace ardimon
