#include "models/model_import.h"

#include <gtest/gtest.h>

#include "inference/runtime.h"
#include "models/catalogue.h"
#include "models/model_status.h"
#include "models/sha256.h"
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

TEST(ImportModelFile, WritesTheFileItsMarkerWithTheHashAndLoadsIt) {
  ImportHarness& h = make_import_harness();
  const std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  const fs::path source = h.outside.path() / "my-model_v2.gguf";
  testing::write_file(source, model);

  auto imported = import_model_file(h.services, source);
  ASSERT_TRUE(imported.has_value()) << imported.error();

  EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"), model);
  EXPECT_EQ(testing::read_file(h.models() / "model-s.source"),
            R"({"tier":"small","file":"my-model_v2.gguf","hash":")" + digest_of(model) + R"("})");
  EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_NE(h.loaded(), nullptr);
  const auto statuses = h.events.statuses();
  ASSERT_GE(statuses.size(), 4u) << ordered_json(statuses).dump();
  EXPECT_EQ(statuses.front(), ModelStatus::downloading(0, model.size(), 0).to_json());
  EXPECT_EQ(statuses[statuses.size() - 3],
            ModelStatus::downloading(model.size(), model.size(), 100).to_json());
  EXPECT_EQ(statuses[statuses.size() - 2], ModelStatus::loading().to_json());
  EXPECT_EQ(statuses.back(), ModelStatus::ready().to_json());
}

TEST(ImportModelFile, AFileThatFailsLeavesTheInstalledModelAsItWas) {
  struct Case {
    const char* label;
    std::string bytes;  // empty: the source does not exist
    const char* error_start;
  };
  const std::vector<Case> cases{
      {"text file", "просто текст, не модель", kNotGgufText},
      {"wrong magic", testing::read_file(fixture("bad-magic.gguf")), kNotGgufText},
      {"missing file", "", kNotGgufText},
      {"GGUF whose tensors are cut off", testing::read_file(fixture("truncated.gguf")),
       "load_from_file("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ImportHarness& h = make_import_harness();
    h.install_loaded();
    const std::string installed = testing::read_file(h.models() / "model-s.gguf");
    const std::string marker = testing::read_file(h.models() / "model-s.source");
    const std::size_t statuses_before = h.events.statuses().size();
    const fs::path source = h.outside.path() / "chosen.gguf";
    if (!c.bytes.empty()) testing::write_file(source, c.bytes);

    auto imported = import_model_file(h.services, source);
    ASSERT_FALSE(imported.has_value());
    EXPECT_TRUE(imported.error().starts_with(c.error_start)) << imported.error();

    EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"), installed);
    EXPECT_EQ(testing::read_file(h.models() / "model-s.source"), marker);
    EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
    EXPECT_NE(h.loaded(), nullptr);
    EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
    const auto statuses = h.events.statuses();
    if (std::string_view(c.error_start) == kNotGgufText) {
      EXPECT_EQ(statuses.size(), statuses_before) << "nothing is published before the check";
    } else {
      EXPECT_EQ(statuses.back(), ModelStatus::ready().to_json());
    }
  }
}

}  // namespace
}  // namespace ardimon
