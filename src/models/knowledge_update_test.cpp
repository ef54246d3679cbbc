// The knowledge pack's way from the model server into use, end to end over
// the local HTTPS server: a new pack replaces the old one; a bad digest, a
// cut download, an unsound or an older pack changes nothing.
#include "models/knowledge_update.h"

#include <gtest/gtest.h>

#include "models/test_https_server.h"
#include "models/test_support.h"
#include "rag/builtin_texts.h"
#include "rag/knowledge_bounds.h"
#include "rag/knowledge_index.h"
#include "rag/knowledge_pack.h"
#include "rag/retrieval.h"

namespace ardimon {
namespace {

using testing::digest_of;
namespace fs = std::filesystem;

CalendarDate date(int y, unsigned m, unsigned d) {
  return CalendarDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// The built-in documents with `note` added to the first document's last
// section, so a passage tells which pack is in use.
std::string pack_text(std::uint64_t version, const std::string& note, CalendarDate day) {
  KnowledgePack pack;
  pack.version = version;
  pack.date = day;
  const std::vector<std::string> names = knowledge_document_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    pack.documents.push_back({names[i], unscramble_text(knowledge_documents()[i])});
  }
  pack.documents[0].text += "\n" + note + "\n";
  pack.synonyms = "возврат / вернуть\n";
  return encode_knowledge_pack(pack);
}

bool in_use(const std::string& note) {
  for (const Passage& passage : knowledge_index().passages) {
    if (passage.text.find(note) != std::string::npos) return true;
  }
  return false;
}

class KnowledgeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.data = data.path();
    base_version = knowledge_index().pack_version;
    // A pack no older than the reference in use: its latest check day,
    // which is also today (so no pack made of it is in the future).
    pack_day = knowledge_index().edition.value_or(date(2026, 12, 21));
    env.date = pack_day;
  }

  // Pack `version` counted from the reference in use when the test began, so
  // each test stands on its own even when one process runs them all.
  std::string pack_text(std::uint64_t version, const std::string& note,
                        std::optional<CalendarDate> day = std::nullopt) const {
    return ardimon::pack_text(base_version + version, note, day.value_or(pack_day));
  }

  ModelServerConfig config() const { return {server.base_url(), server.ca_file()}; }
  fs::path saved() const { return data.path() / "knowledge" / "knowledge-pack.json"; }
  fs::path part() const { return data.path() / "knowledge" / "knowledge-pack.json.part"; }

  // Publishes `text` as `name` with `digest` in a manifest; returns it.
  ModelManifest publish(const std::string& name, const std::string& text,
                        std::optional<std::string> digest = std::nullopt) {
    server.serve(name, text);
    return ModelManifest{.knowledge = name, .knowledge_h = digest.value_or(digest_of(text))};
  }

  std::expected<bool, std::string> update(const ModelManifest& manifest) {
    return update_knowledge_pack(state, env, config(), manifest);
  }

  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
  std::uint64_t base_version = 0;
  CalendarDate pack_day;
};

TEST_F(KnowledgeUpdateTest, ANewerPackReplacesTheOldOneAndTheBuiltInDocuments) {
  const std::string first = pack_text(1, "Пометка первого пакета.");
  const std::string second = pack_text(2, "Пометка второго пакета.");
  const ModelManifest one = publish("knowledge-1.json", first);
  const ModelManifest two = publish("knowledge-2.json", second);
  server.start();
  ASSERT_FALSE(in_use("Пометка первого пакета."));
  const KnowledgeIndex* builtin = &knowledge_index();

  auto installed = update(one);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_NE(&knowledge_index(), builtin);
  EXPECT_TRUE(in_use("Пометка первого пакета."));
  EXPECT_EQ(testing::read_file(saved()), first);
  EXPECT_EQ(testing::read_file(saved()), first);

  auto replaced = update(two);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(in_use("Пометка второго пакета."));
  EXPECT_FALSE(in_use("Пометка первого пакета."));
  EXPECT_EQ(testing::read_file(saved()), second);
  EXPECT_FALSE(fs::exists(part()));

  // The answers' retrieval reads the new index at once.
  const CalendarDate today = pack_day;
  bool found = false;
  for (const auto& passage :
       retrieve_passage_sources({"Пометка второго пакета возврат товара"}, today)) {
    found = found || passage.text.find("Пометка второго пакета.") != std::string::npos;
  }
  EXPECT_TRUE(found);
  const auto updated = events.named(kKnowledgeUpdatedEvent);
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1], (nlohmann::ordered_json{{"date", russian_date_text(pack_day)}}));

  // The saved pack, asked for again, is not fetched again.
  auto again = update(two);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(events.named(kKnowledgeUpdatedEvent).size(), 2u);
}

TEST_F(KnowledgeUpdateTest, APackThatIsNotSoundOrNotNewerChangesNothing) {
  const std::string good = pack_text(5, "Пометка исправного пакета.");
  std::string undated = pack_text(6, "Пометка пакета без дат.");
  for (std::size_t at; (at = undated.find("<!-- сведения: ")) != std::string::npos;) {
    undated.replace(at, 5, "<!--");
  }
  server.routes().Get(
      "/knowledge-cut.json", [good](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(good.size(), "application/json",
                                 [good](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(good.data(), good.size() / 2);
                                   return false;
                                 });
      });
  const ModelManifest installed = publish("knowledge-5.json", good);
  // What the manifest announces for a pack that does not arrive whole; not
  // the saved pack's digest, which would mean there is nothing to fetch.
  const std::string announced = digest_of(pack_text(6, "Пометка объявленного пакета."));
  const struct {
    const char* name;
    ModelManifest manifest;
    const char* failure;  // the start of the failure text; "" when there is none
  } cases[] = {
      {"bad digest",
       publish("knowledge-6.json", pack_text(6, "Пометка подменённого пакета."), announced),
       "контрольная сумма не сошлась"},
      {"cut download", ModelManifest{.knowledge = "knowledge-cut.json", .knowledge_h = announced},
       "загрузка оборвалась"},
      {"unsound pack", publish("knowledge-undated.json", undated),
       "not a sound knowledge pack: документ 1: "},
      {"not json", publish("knowledge-html.json", "<html>error</html>"),
       "not a sound knowledge pack: not one JSON object"},
      {"older pack", publish("knowledge-4.json", pack_text(4, "Пометка старого пакета.")), ""},
      {"missing file", ModelManifest{.knowledge = "knowledge-none.json", .knowledge_h = announced},
       "GET "},
      {"unusable name", ModelManifest{.knowledge = "../knowledge.json", .knowledge_h = "aa"},
       "unusable knowledge pack name"},
  };
  server.start();
  ASSERT_TRUE(update(installed).value_or(false));
  const KnowledgeIndex* before = &knowledge_index();

  for (const auto& c : cases) {
    auto outcome = update(c.manifest);
    if (*c.failure == '\0') {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
      EXPECT_FALSE(*outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_TRUE(outcome.error().starts_with(c.failure)) << c.name << ": " << outcome.error();
    }
    EXPECT_EQ(&knowledge_index(), before) << c.name;
    EXPECT_TRUE(in_use("Пометка исправного пакета.")) << c.name;
    EXPECT_EQ(testing::read_file(saved()), good) << c.name;
    EXPECT_FALSE(fs::exists(part())) << c.name;
  }
  EXPECT_EQ(events.named(kKnowledgeUpdatedEvent).size(), 1u);
}

TEST_F(KnowledgeUpdateTest, AManifestWithoutAPackAsksForNothing) {
  server.start();
  const KnowledgeIndex* before = &knowledge_index();
  for (const ModelManifest& manifest :
       {ModelManifest{}, ModelManifest{.knowledge = "knowledge-1.json"},
        ModelManifest{.knowledge_h = "aa"}}) {
    auto outcome = update(manifest);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(*outcome);
  }
  EXPECT_EQ(&knowledge_index(), before);
  EXPECT_FALSE(fs::exists(data.path() / "knowledge"));
}

// At start-up the saved pack is used when it is sound and newer than the
// built-in documents; a damaged one leaves them in use.
TEST_F(KnowledgeUpdateTest, TheSavedPackIsUsedAtStartUpOnlyWhenSound) {
  const std::string good = pack_text(3, "Пометка сохранённого пакета.");
  testing::write_file(saved(), good.substr(0, good.size() - 10));
  const KnowledgeIndex* builtin = &knowledge_index();
  EXPECT_FALSE(use_saved_knowledge_pack(env));
  EXPECT_EQ(&knowledge_index(), builtin);

  testing::write_file(
      saved(), pack_text(3, "Пометка старого сохранённого пакета.",
                         CalendarDate{std::chrono::sys_days(pack_day) - std::chrono::days(20)}));
  EXPECT_FALSE(use_saved_knowledge_pack(env));
  EXPECT_EQ(&knowledge_index(), builtin);

  testing::write_file(saved(), good);
  EXPECT_TRUE(use_saved_knowledge_pack(env));
  EXPECT_TRUE(in_use("Пометка сохранённого пакета."));
  EXPECT_EQ(knowledge_index().edition, pack_day);
  // The same pack again is not newer than itself.
  EXPECT_FALSE(use_saved_knowledge_pack(env));
}

// Every section of the pack text checked on `day` instead.
std::string checked_on(std::string text, const std::string& day) {
  const std::string mark = "сведения: ";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    text.replace(at + mark.size(), day.size(), day);
  }
  return text;
}

// A pack's claims about itself are held to today and to its content: one
// dated in the future, or one that claims a later day than its sections
// bear out, never outranks the built-in documents (nor, so, a later pack).
TEST_F(KnowledgeUpdateTest, ASavedPackDatedBeyondItsContentOrTodayIsNotUsed) {
  const KnowledgeIndex* builtin = &knowledge_index();
  const std::string newer = pack_text(3, "Пометка нового пакета.");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dated 9999-12-31", pack_text(3, "Пометка пакета из будущего.", date(9999, 12, 31))},
      {"one section checked in 2062",
       [&] {
         std::string text = newer;
         text.replace(text.find("сведения: ") + 10, 10, "2062-12-21");
         return text;
       }()},
      {"old content under a later date",
       checked_on(pack_text(3, "Пометка старого пакета.", latest_allowed_date(pack_day)),
                  "2026-06-01")},
  };
  for (const auto& c : cases) {
    testing::write_file(saved(), c.text);
    EXPECT_FALSE(use_saved_knowledge_pack(env)) << c.name;
    EXPECT_EQ(&knowledge_index(), builtin) << c.name;
  }
  // None of them stands in the way of a sound pack.
  testing::write_file(saved(), newer);
  EXPECT_TRUE(use_saved_knowledge_pack(env));
  EXPECT_TRUE(in_use("Пометка нового пакета."));
}

// A download cut short by a kill leaves its part file; the next start
// deletes it, with or without a saved pack.
TEST_F(KnowledgeUpdateTest, APartFileLeftByAKillIsDeletedAtStart) {
  for (bool with_saved : {false, true}) {
    if (with_saved) testing::write_file(saved(), "{}");
    testing::write_file(part(), "{\"format\": 1, \"documents\": [");
    EXPECT_FALSE(use_saved_knowledge_pack(env));
    EXPECT_FALSE(fs::exists(part())) << with_saved;
    EXPECT_EQ(fs::exists(saved()), with_saved);
  }
}

// The way a pack is published: ardimon-knowledge packs the documents,
// publish-models lays it out beside the models with its digest, and the
// update check takes it from there. The program in use has a reference of
// the same version checked earlier, as a build of the year before has: the
// pack of the documents, dated by their latest check, supersedes it.
TEST_F(KnowledgeUpdateTest, APublishedPackIsTakenFromTheManifest) {
  KnowledgeIndex earlier = knowledge_index();
  earlier.pack_version = base_version + 7;
  earlier.edition = CalendarDate{std::chrono::sys_days(pack_day) - std::chrono::days(10)};
  use_knowledge_index(std::move(earlier));

  const fs::path inputs = server_files.path() / "inputs";
  const fs::path out = server_files.path() / "published";
  const fs::path pack = inputs / "knowledge-7.json";
  for (const char* name : {"small-q4.gguf", "medium-q4.gguf", "embed-v1.gguf"}) {
    testing::write_file(inputs / name, testing::gguf_bytes(1000));
  }
  const std::string tool = std::string("'") + ARDIMON_BIN_DIR + "/ardimon-knowledge' pack '" +
                           ARDIMON_SOURCE_DIR + "/data/knowledge' " +
                           std::to_string(base_version + 7) + " '" + pack.string() + "' >/dev/null";
  ASSERT_EQ(std::system(tool.c_str()), 0);
  const std::string publish = std::string("'") + ARDIMON_BIN_DIR + "/publish-models' '" +
                              (inputs / "small-q4.gguf").string() + "' '" +
                              (inputs / "medium-q4.gguf").string() + "' '" +
                              (inputs / "embed-v1.gguf").string() + "' '" + out.string() + "' '" +
                              pack.string() + "' >/dev/null";
  ASSERT_EQ(std::system(publish.c_str()), 0);
  ASSERT_TRUE(server.routes().set_mount_point("/", out.string()));
  server.start();

  auto manifest = fetch_manifest(config());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->knowledge, "knowledge-7.json");
  EXPECT_EQ(manifest->knowledge_h, digest_of(testing::read_file(pack)));
  auto installed = update(*manifest);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(knowledge_index().pack_version, base_version + 7);
  EXPECT_EQ(knowledge_index().edition, pack_day);
  EXPECT_EQ(testing::read_file(saved()), testing::read_file(pack));
}

TEST(UsablePackName, OnlyPlainJsonNames) {
  const struct {
    const char* name;
    bool usable;
  } cases[] = {
      {"knowledge-3.json", true}, {"k_2026.12.json", true}, {".json", false},
      {"a.json", true},           {"../k.json", false},     {"k 1.json", false},
      {"k.gguf", false},          {"k.json?x", false},      {"знания.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_pack_name(c.name), c.usable) << c.name;
}

}  // namespace
}  // namespace ardimon
