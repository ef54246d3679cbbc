#include "rag/knowledge_pack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rag/builtin_texts.h"

namespace ardimon {
namespace {

using nlohmann::json;

CalendarDate date(int y, unsigned m, unsigned d) {
  return CalendarDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

const std::string kDocument =
    "# Документ\n\nПроверяйте на consultant.ru.\n\n## Раздел\n<!-- сведения: 2026-12-21 "
    "-->\n\nТекст раздела.\n";

json sound_pack() {
  return json{{"format", 1},
              {"version", 2},
              {"date", "2026-12-21"},
              {"documents", json::array({{{"name", "01-a.md"}, {"text", kDocument}},
                                         {{"name", "02-b.md"}, {"text", kDocument}}})},
              {"synonyms", "возврат / вернуть\n"}};
}

TEST(KnowledgePack, ASoundPackIsReadWhole) {
  auto pack = parse_knowledge_pack(sound_pack().dump(), 2);
  ASSERT_TRUE(pack.has_value()) << pack.error();
  EXPECT_EQ(pack->version, 2u);
  EXPECT_EQ(pack->date, date(2026, 12, 21));
  ASSERT_EQ(pack->documents.size(), 2u);
  EXPECT_EQ(pack->documents[1], (KnowledgePackDocument{"02-b.md", kDocument}));
  EXPECT_EQ(pack->synonyms, "возврат / вернуть\n");
  EXPECT_EQ(parse_knowledge_pack(encode_knowledge_pack(*pack), 2), pack);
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
  };
  for (const auto& c : cases) {
    auto pack = parse_knowledge_pack(c.text, 2);
    ASSERT_FALSE(pack.has_value()) << c.name;
    EXPECT_TRUE(pack.error().starts_with("not a sound knowledge pack: ")) << pack.error();
    EXPECT_NE(pack.error().find(c.reason), std::string::npos) << c.name << ": " << pack.error();
  }
}

TEST(KnowledgePack, ASynonymTableIsOptional) {
  json pack = sound_pack();
  pack.erase("synonyms");
  auto parsed = parse_knowledge_pack(pack.dump(), 2);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->synonyms, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(encode_knowledge_pack(*parsed)).contains("synonyms"), false);
}

TEST(KnowledgePack, ItsIndexIsDatedByThePack) {
  KnowledgePack pack = *parse_knowledge_pack(sound_pack().dump(), 2);
  pack.date = date(2027, 1, 15);
  const KnowledgeIndex index = build_pack_index(pack);
  EXPECT_EQ(index.edition, date(2027, 1, 15));
  EXPECT_EQ(index.pack_version, 2u);
  ASSERT_EQ(index.passages.size(), 4u);
  EXPECT_EQ(index.passages[1].text, "## Раздел\n\nТекст раздела.");
}

TEST(KnowledgePack, OnlyALaterDateOrAHigherVersionSupersedes) {
  KnowledgeIndex current;
  current.edition = date(2026, 12, 21);
  current.pack_version = 2;
  const struct {
    CalendarDate date;
    std::uint64_t version;
    bool newer;
  } cases[] = {
      {date(2026, 12, 21), 3, true}, {date(2026, 12, 21), 2, false}, {date(2026, 12, 21), 1, false},
      {date(2027, 1, 10), 1, true},  {date(2026, 12, 20), 9, false},
  };
  for (const auto& c : cases) {
    KnowledgePack pack;
    pack.date = c.date;
    pack.version = c.version;
    EXPECT_EQ(supersedes(pack, current), c.newer) << iso_date_text(c.date) << " v" << c.version;
  }
  KnowledgePack any;
  any.version = 1;
  EXPECT_TRUE(supersedes(any, KnowledgeIndex{}));
}

// The built-in documents, packed and read back, give the same passages.
TEST(KnowledgePack, TheBuiltInDocumentsMakeASoundPack) {
  KnowledgePack pack;
  pack.version = 1;
  pack.date = date(2026, 12, 21);
  for (const BuiltinText& text : knowledge_documents()) {
    pack.documents.push_back({"document.md", unscramble_text(text)});
  }
  auto read = parse_knowledge_pack(encode_knowledge_pack(pack), knowledge_documents().size());
  ASSERT_TRUE(read.has_value()) << read.error();
  const KnowledgeIndex index = build_pack_index(*read);
  const KnowledgeIndex& builtin = knowledge_index();
  ASSERT_EQ(index.passages.size(), builtin.passages.size());
  for (std::size_t i = 0; i < index.passages.size(); ++i) {
    EXPECT_EQ(index.passages[i].text, builtin.passages[i].text);
  }
}

}  // namespace
}  // namespace ardimon
