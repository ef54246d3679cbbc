#include "models/model_import.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "inference/runtime.h"
#include "models/catalogue.h"
#include "models/model_status.h"
#include "models/model_trial.h"
#include "models/sha256.h"
#include "models/test_https_server.h"
#include "models/test_support.h"

namespace ardimon {
namespace {

using testing::digest_of;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path fixture(const char* name) { return fs::path(ARDIMON_FIXTURE_DIR) / name; }

// One import's world; kept until the process ends, like the app's, since
// jobs it started may still be finishing.
struct ImportHarness {
  ImportHarness() {
    env.data = data.path();
    env.memory = 8ull << 30;
    std::call_once(once.exit_handler, [] {});
    std::call_once(once.update_check, [] {});
    std::call_once(once.embedding_preparation, [] {});
    if (auto slot = model_slot().lock()) (*slot)->reset();
  }
  fs::path models() const { return data.path() / "models"; }
  // The tiny model installed for the small tier with a marker, and loaded.
  void install_loaded() {
    fs::create_directories(models());
    fs::copy_file(fixture("tiny-chat.gguf"), models() / "model-s.gguf");
    testing::write_file(models() / "model-s.source",
                        R"({"tier":"small","file":"model-s.gguf","hash":"old"})");
    ASSERT_TRUE(ensure_model_loaded(services).has_value());
    set_model_status(state, ModelStatus::ready());
  }
  llama_model* loaded() {
    auto slot = model_slot().lock();
    return slot ? (*slot)->get() : nullptr;
  }

  testing::TempDir data;
  testing::TempDir outside;
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
  WorkerPool pool;
  FirstTimeActions once;
  ModelServices services{state, env, pool, {"https://127.0.0.1:1/", std::nullopt}, once};
};

ImportHarness& make_import_harness() {
  static std::vector<std::unique_ptr<ImportHarness>> harnesses;
  harnesses.push_back(std::make_unique<ImportHarness>());
  return *harnesses.back();
}

// The marker keeps the name the user knows the file by, in any script; a
// name that cannot be shown as one line of text gives the tier's.
TEST(ImportModelFile, TheMarkerKeepsTheSourcesNameWhenItCanBeShown) {
  ImportHarness& h = make_import_harness();
  const std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  const struct {
    std::string source;
    std::string shown;
  } cases[] = {
      {"Модель Сайга 8B.gguf", "Модель Сайга 8B.gguf"},
      {"my-model_v2.gguf", "my-model_v2.gguf"},
      {"две\nстроки.gguf", "model-s.gguf"},
      {"\xd0\x9c\xff.gguf", "model-s.gguf"},
      {"ко\x01д.gguf", "model-s.gguf"},
  };
  for (const auto& c : cases) {
    const fs::path source = h.outside.path() / c.source;
    testing::write_file(source, model);
    auto imported = import_model_file(h.services, source);
    ASSERT_TRUE(imported.has_value()) << c.shown << ": " << imported.error();
    const auto marker = parse_marker(testing::read_file(h.models() / "model-s.source"));
    ASSERT_TRUE(marker.has_value()) << c.shown;
    EXPECT_EQ(marker->file, c.shown);
    fs::remove(source);
  }
}

TEST(ImportModelFile, WritesTheFileItsMarkerWithTheHashAndLoadsIt) {
  ImportHarness& h = make_import_harness();
  const std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  const fs::path source = h.outside.path() / "my-model_v2.gguf";
  testing::write_file(source, model);

  auto imported = import_model_file(h.services, source);
  ASSERT_TRUE(imported.has_value()) << imported.error();

  EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"), model);
  EXPECT_EQ(testing::read_file(h.models() / "model-s.source"),
            R"({"tier":"small","file":"my-model_v2.gguf","hash":")" + digest_of(model) +
                R"(","imported":true})");
  EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
  EXPECT_FALSE(fs::exists(h.models() / "model-s.source.next"));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_NE(h.loaded(), nullptr);
  const auto statuses = h.events.statuses();
  ASSERT_GE(statuses.size(), 4u) << ordered_json(statuses).dump();
  EXPECT_EQ(statuses.front(), ModelStatus::copying_file(0, model.size(), 0).to_json());
  EXPECT_EQ(statuses[statuses.size() - 3],
            ModelStatus::copying_file(model.size(), model.size(), 100).to_json());
  EXPECT_EQ(statuses[statuses.size() - 2], ModelStatus::loading().to_json());
  EXPECT_EQ(statuses.back(), ModelStatus::ready().to_json());
}

// Candidate files that must never become the chat model. Each is refused
// with its own sentence while the working model stays loaded (the very same
// one) and its file and marker stay as they were.
TEST(ImportModelFile, AFileThatCannotAnswerLeavesTheInstalledModelAsItWas) {
  const std::string chat = testing::read_file(fixture("tiny-chat.gguf"));
  struct Case {
    const char* label;
    std::optional<std::string> bytes;  // nothing: the source does not exist
    const char* error_start;
    bool copied = false;  // refused only after the copy was loaded and tried
    std::uint64_t memory = 8ull << 30;
    std::string name = "chosen.gguf";
  };
  const std::vector<Case> cases{
      // A name that already ends in .gguf is not what is wrong.
      {"text file named like a model", "просто текст, не модель", kNamedLikeModelText},
      {"text file named so in capitals", "просто текст, не модель", kNamedLikeModelText, false,
       8ull << 30, "CHOSEN.GGUF"},
      {"text file", "просто текст, не модель", kNotGgufText, false, 8ull << 30, "chosen.txt"},
      {"wrong magic", testing::read_file(fixture("bad-magic.gguf")), kNamedLikeModelText},
      {"wrong magic under another name", testing::read_file(fixture("bad-magic.gguf")),
       kNotGgufText, false, 8ull << 30, "chosen.bin"},
      {"missing file", std::nullopt, kNoSuchFileText},
      {"path cut at a NUL byte", std::nullopt, kNoSuchFileText, false, 8ull << 30,
       std::string("chosen.gguf\0.txt", 16)},
      {"GGUF whose tensors are cut off", testing::read_file(fixture("truncated.gguf")),
       kDamagedModelText},
      {"GGUF whose header is cut off", chat.substr(0, 200), kDamagedModelText},
      {"absurd tensor count", testing::gguf_counts_bytes(100000, 1, 4096), kDamagedModelText},
      {"absurd key count", testing::gguf_counts_bytes(0, 100000, 4096), kDamagedModelText},
      {"embedding model", testing::read_file(fixture("tiny-embed.gguf")), kEmbeddingModelText},
      {"encoder without pooling", testing::read_file(fixture("encoder-only.gguf")),
       kNotChatModelText, true},
      {"decoder without the chat markers", testing::read_file(fixture("no-chat-markers.gguf")),
       kNotChatModelText, true},
      {"chat model too big for the memory", chat, kTooBigForMemoryText, false, chat.size()},
      // Well-formed files that end llama.cpp's loader: only the trial's own
      // process ends.
      {"repeated token string", testing::read_file(fixture("repeated-token.gguf")),
       kModelStopsLoaderText, true},
      {"block count 0", testing::read_file(fixture("zero-blocks.gguf")), kModelStopsLoaderText,
       true},
      {"block count 1,000,000", testing::read_file(fixture("million-blocks.gguf")),
       kModelStopsLoaderText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ImportHarness& h = make_import_harness();
    h.install_loaded();
    h.env.memory = c.memory;
    const llama_model* working = h.loaded();
    const std::string installed = testing::read_file(h.models() / "model-s.gguf");
    const std::string marker = testing::read_file(h.models() / "model-s.source");
    const std::size_t statuses_before = h.events.statuses().size();
    const fs::path source = h.outside.path() / c.name;
    if (c.bytes) testing::write_file(source, *c.bytes);
    if (c.name.find('\0') != std::string::npos) {
      testing::write_file(h.outside.path() / "chosen.gguf", chat);
    }

    auto imported = import_model_file(h.services, source);
    ASSERT_FALSE(imported.has_value());
    EXPECT_TRUE(imported.error().starts_with(std::string(c.error_start) + ": "))
        << imported.error();

    EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"), installed);
    EXPECT_EQ(testing::read_file(h.models() / "model-s.source"), marker);
    EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
    EXPECT_FALSE(fs::exists(h.models() / "model-s.source.next"));
    EXPECT_EQ(h.loaded(), working);
    EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
    const auto statuses = h.events.statuses();
    if (!c.copied) {
      EXPECT_EQ(statuses.size(), statuses_before) << "nothing is published before the checks";
    } else {
      EXPECT_EQ(statuses.back(), ModelStatus::ready().to_json());
    }
  }
}

// A download that is stuck holds the model lock; the user's own file
// cancels it and is installed, and the cancelled download's failure never
// shows over the imported model.
TEST(ImportModelFile, CancelsAStuckDownloadAndIsInstalled) {
  ImportHarness& h = make_import_harness();
  testing::TempDir server_files;
  testing::TestHttpsServer server(server_files.path());
  testing::Gate gate;
  const std::string head_only(1 << 20, 'G');
  server.routes().Get("/model-s.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= head_only.size()) gate.wait();
                               return offset < head_only.size() &&
                                      sink.write(head_only.data(), head_only.size());
                             });
  });
  server.start();
  h.services.server = {server.base_url(), server.ca_file()};
  ASSERT_TRUE(start_model_preparation(h.services));
  ASSERT_TRUE(h.events.wait_until([](const std::vector<ordered_json>& statuses) {
    return !statuses.empty() && statuses.back()["state"] == "downloading" &&
           statuses.back()["total"] != 0;
  }));

  const fs::path source = h.outside.path() / "mine.gguf";
  fs::copy_file(fixture("tiny-chat.gguf"), source);
  auto imported = import_model_file(h.services, source);
  gate.open();
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_NE(h.loaded(), nullptr);
  ASSERT_TRUE(h.events.wait_until([](const std::vector<ordered_json>& statuses) {
    return std::count_if(statuses.begin(), statuses.end(),
                         [](const ordered_json& s) { return s["state"] == "ready"; }) == 1;
  }));
  for (int i = 0; i < 20000 && h.services.preparations.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(h.services.preparations.load(), 0);
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
  EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
}

TEST(ImportModelFile, AFolderOrAPathThatIsNotAFileIsNamedSo) {
  ImportHarness& h = make_import_harness();
  h.install_loaded();
  auto folder = import_model_file(h.services, h.outside.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with(std::string(kFolderText) + ": ")) << folder.error();
  auto device = import_model_file(h.services, "/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_TRUE(device.error().starts_with(std::string(kNotGgufText) + ": ")) << device.error();
}

// The size is read under the model lock: after a switch the import goes to
// the new size's file, and a failed one keeps the model that was loaded.
TEST(ImportModelFile, AfterASizeSwitchTheLoadedModelStaysOrIsReplacedInTheNewSize) {
  ImportHarness& h = make_import_harness();
  h.install_loaded();
  const llama_model* working = h.loaded();
  testing::write_file(h.data.path() / "settings.json", R"({"modelTier":"medium"})");
  const fs::path wrong = h.outside.path() / "encoder.gguf";
  fs::copy_file(fixture("encoder-only.gguf"), wrong);

  ASSERT_FALSE(import_model_file(h.services, wrong).has_value());
  EXPECT_EQ(h.loaded(), working);
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
  EXPECT_FALSE(fs::exists(h.models() / "model-m.gguf"));

  const fs::path right = h.outside.path() / "mine.gguf";
  fs::copy_file(fixture("tiny-chat.gguf"), right);
  auto imported = import_model_file(h.services, right);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_TRUE(fs::exists(h.models() / "model-m.gguf"));
  ASSERT_TRUE(read_marker(h.env, ModelTier::medium).has_value());
  EXPECT_EQ(read_marker(h.env, ModelTier::medium)->file, "mine.gguf");
  EXPECT_EQ(testing::read_file(h.models() / "model-s.source"),
            R"({"tier":"small","file":"model-s.gguf","hash":"old"})");
  EXPECT_NE(h.loaded(), nullptr);
  EXPECT_NE(h.loaded(), working);
}

TEST(ImportModelFile, AnEmbeddingModelGoesToItsOwnSlotAndTheChatModelStays) {
  ImportHarness& h = make_import_harness();
  h.install_loaded();
  const llama_model* working = h.loaded();
  const std::string marker = testing::read_file(h.models() / "model-s.source");
  const fs::path embed = h.outside.path() / "e5.gguf";
  fs::copy_file(fixture("tiny-embed.gguf"), embed);
  const std::size_t statuses_before = h.events.statuses().size();

  auto imported = import_model_file(h.services, embed, ImportSlot::embedding);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(h.events.statuses().size(), statuses_before) << "the chat model's status stays quiet";
  EXPECT_EQ(testing::read_file(h.models() / "embed.gguf"), testing::read_file(embed));
  EXPECT_FALSE(fs::exists(h.models() / "embed.gguf.part"));
  EXPECT_EQ(testing::read_file(h.models() / "model-s.source"), marker);
  EXPECT_EQ(h.loaded(), working);
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());

  const fs::path chat = h.outside.path() / "chat.gguf";
  fs::copy_file(fixture("tiny-chat.gguf"), chat);
  auto refused = import_model_file(h.services, chat, ImportSlot::embedding);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(std::string(kNotEmbeddingModelText) + ": "))
      << refused.error();
  EXPECT_EQ(testing::read_file(h.models() / "embed.gguf"), testing::read_file(embed));
}

// A stale ".part" of an earlier attempt is replaced by the copy, so its
// bytes count as free: on a disk it nearly fills, the import still fits.
TEST(ImportModelFile, AStalePartFileCountsAsFreeSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  testing::SmallFileSystem disk(model.size() * 3 / 2);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ImportHarness& h = make_import_harness();
  h.env.data = disk.path() / "data";
  fs::create_directories(disk.path() / "data" / "models");
  const fs::path stale = disk.path() / "data" / "models" / "model-s.gguf.part";
  testing::write_file(stale, std::string(model.size(), 'x'));
  ASSERT_LT(disk.free_bytes(), model.size());
  const fs::path source = h.outside.path() / "mine.gguf";
  testing::write_file(source, model);

  auto imported = import_model_file(h.services, source);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(testing::read_file(disk.path() / "data" / "models" / "model-s.gguf"), model);
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace ardimon
