#include "models/model_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "inference/runtime.h"
#include "inference/speculative.h"
#include "models/catalogue.h"
#include "models/model_status.h"
#include "models/model_trial.h"
#include "models/sha256.h"
#include "models/test_https_server.h"
#include "models/test_support.h"
#include "rag/embeddings.h"

namespace ardimon {
namespace {

using testing::digest_of;
using testing::upper;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kEightGiB = 8ull << 30;

class Backend : public ::testing::Environment {
 public:
  void SetUp() override { init_backend(); }
};
const auto* const backend = ::testing::AddGlobalTestEnvironment(new Backend);

fs::path fixture(const char* name) { return fs::path(ARDIMON_FIXTURE_DIR) / name; }

ordered_json json_of(const ModelStatus& status) { return status.to_json(); }

void mark_done(std::once_flag& flag) {
  std::call_once(flag, [] {});
}

std::size_t count_state(const std::vector<ordered_json>& statuses, const char* state) {
  std::size_t count = 0;
  for (const auto& status : statuses) count += status["state"] == state;
  return count;
}

// What one test's jobs use. Jobs may still be finishing their last
// statements after the outcome a test waits for, so, as in the app, each
// harness lives until the process ends.
struct Harness {
  enum class FollowUps { none, update_check, embedding };

  explicit Harness(FollowUps follow_ups) {
    env.data = data.path();
    env.resources = shipped.path();
    env.memory = kEightGiB;
    // An exit handler in the test process would turn every exit into a pass.
    mark_done(once.exit_handler);
    if (follow_ups != FollowUps::update_check) mark_done(once.update_check);
    if (follow_ups != FollowUps::embedding) mark_done(once.embedding_preparation);
    if (auto slot = model_slot().lock()) (*slot)->reset();
  }

  // Starts the server; until then the config points at a closed port.
  void start_server() {
    server.start();
    services.server = {server.base_url(), server.ca_file()};
  }
  fs::path models() const { return data.path() / "models"; }
  void install(const char* name, const fs::path& from = fixture("tiny-chat.gguf")) {
    fs::create_directories(models());
    fs::copy_file(from, models() / name, fs::copy_options::overwrite_existing);
  }
  bool slot_holds_model() {
    auto slot = model_slot().lock();
    return slot && **slot;
  }

  testing::TempDir data;
  testing::TempDir shipped;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
  WorkerPool pool;
  FirstTimeActions once;
  ModelServices services{state, env, pool, {"https://127.0.0.1:1/", std::nullopt}, once};
};

Harness& make_harness(Harness::FollowUps follow_ups = Harness::FollowUps::none) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Harness>> harnesses;
  std::lock_guard<std::mutex> lock(mutex);
  harnesses.push_back(std::make_unique<Harness>(follow_ups));
  return *harnesses.back();
}

// A download of `size` announced bytes: the zero status, the announced size
// with nothing received yet, a status per 8 MiB step and a final one at
// 100 percent, in that order.
void expect_download_statuses(const std::vector<ordered_json>& statuses, std::uint64_t size) {
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], json_of(ModelStatus::downloading(0, 0, 0)));
  EXPECT_EQ(statuses[1], json_of(ModelStatus::downloading(0, size, 0)));
  std::uint64_t last = 0;
  for (std::size_t i = 2; i + 1 < statuses.size(); ++i) {
    std::uint64_t downloaded = statuses[i]["downloaded"];
    EXPECT_GE(downloaded - last, 8 * kMiB);
    auto percent = static_cast<std::uint8_t>(downloaded * 100 / size);
    EXPECT_EQ(statuses[i], json_of(ModelStatus::downloading(downloaded, size, percent)));
    last = downloaded;
  }
  EXPECT_EQ(statuses.back(), json_of(ModelStatus::downloading(size, size, 100)));
}

TEST(ModelPreparation, DownloadsVerifiesLoadsAndReportsReady) {
  Harness& h = make_harness();
  std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  std::string digest = digest_of(model);
  h.server.serve("model-manifest.json",
                 ordered_json{{"small", "tiny-chat-v1.gguf"}, {"small-h", digest}}.dump());
  h.server.serve("tiny-chat-v1.gguf", model);
  h.start_server();

  model_preparation_job(h.services);

  auto statuses = h.events.statuses();
  ASSERT_GE(statuses.size(), 4u) << ordered_json(statuses).dump();
  expect_download_statuses({statuses.begin(), statuses.end() - 2}, model.size());
  EXPECT_EQ(statuses[statuses.size() - 2], json_of(ModelStatus::loading()));
  EXPECT_EQ(statuses.back(), json_of(ModelStatus::ready()));
  EXPECT_EQ(testing::read_file(h.models() / "model-s.source"),
            R"({"tier":"small","file":"tiny-chat-v1.gguf","hash":")" + digest + R"("})");
  EXPECT_TRUE(h.slot_holds_model());
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
}

TEST(ModelPreparation, TwoQuickRetriesLoadOnceAndBothReportReady) {
  Harness& h = make_harness();
  h.install("model-s.gguf");

  retry_model_load(h.services);
  retry_model_load(h.services);
  ASSERT_TRUE(h.events.wait_for_outcomes(2));

  auto statuses = h.events.statuses();
  // Two loading statuses from the commands, one from the single load.
  EXPECT_EQ(count_state(statuses, "loading"), 3u) << ordered_json(statuses).dump();
  EXPECT_EQ(count_state(statuses, "ready"), 2u);
  EXPECT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses.front(), json_of(ModelStatus::loading()));
  EXPECT_EQ(statuses.back(), json_of(ModelStatus::ready()));
}

std::size_t thread_count() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// Retries while a download holds the model lock: the download is cancelled
// (a stuck one would hold the lock for ever), one job waits behind it and
// the rest join that one, so no thread is added per call; the job behind
// downloads the model again.
TEST(ModelPreparation, QuickRetriesDuringADownloadCancelItAndJoinOneWaitingJob) {
  Harness& h = make_harness();
  auto model = std::make_shared<std::string>(testing::read_file(fixture("tiny-chat.gguf")));
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto requests = std::make_shared<std::atomic<int>>(0);
  h.server.routes().Get("/model-s.gguf", [model, released, requests](const httplib::Request&,
                                                                     httplib::Response& res) {
    requests->fetch_add(1);
    res.set_content_provider(
        model->size(), "application/octet-stream",
        [model, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // A first progress status comes after 8 MiB; then the body stalls.
          if (offset >= (9u << 20)) released.wait_for(std::chrono::seconds(60));
          std::size_t length = std::min<std::size_t>(1 << 20, model->size() - offset);
          return sink.write(model->data() + offset, length);
        });
  });
  h.start_server();
  retry_model_load(h.services);
  ASSERT_TRUE(h.events.wait_until([](const std::vector<ordered_json>& statuses) {
    return !statuses.empty() && statuses.back()["state"] == "downloading" &&
           statuses.back()["downloaded"] != 0;
  }));
  const std::size_t threads = thread_count();

  for (int i = 0; i < 500; ++i) retry_model_load(h.services);
  EXPECT_LE(thread_count(), threads + 1);
  ASSERT_TRUE(h.events.wait_for_outcomes(1));
  auto first = h.events.statuses();
  auto failed = std::find_if(first.begin(), first.end(),
                             [](const ordered_json& s) { return s["state"] == "failed"; });
  ASSERT_NE(failed, first.end());
  EXPECT_EQ((*failed)["error"], kDownloadCancelledText);

  // A retry that lands while the job behind has begun its download cancels
  // that one too; the last job always downloads and loads the model.
  release->set_value();
  for (int i = 0; i < 120000 && h.services.preparations.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.services.preparations.load(), 0);
  EXPECT_EQ(h.events.statuses().back()["state"], "ready");
  EXPECT_GE(requests->load(), 2);
  EXPECT_TRUE(h.slot_holds_model());
}

TEST(ModelPreparation, LoadedModelIsKeptWithoutNewStatuses) {
  Harness& h = make_harness();
  h.install("model-s.gguf");
  ASSERT_TRUE(ensure_model_loaded(h.services).has_value());
  fs::remove(h.models() / "model-s.gguf");
  auto again = ensure_model_loaded(h.services);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(h.events.statuses(), std::vector<ordered_json>{json_of(ModelStatus::loading())});
}

TEST(ModelPreparation, FailuresArePublishedAsFailed) {
  struct Case {
    const char* label;
    bool broken_model;
    std::string error_start;
  } cases[] = {
      {"no file and no server", false, "GET https://127.0.0.1:1/model-s.gguf: "},
      {"a file llama.cpp cannot load", true, "load_from_file("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness& h = make_harness();
    if (c.broken_model) h.install("model-s.gguf", fixture("truncated.gguf"));
    model_preparation_job(h.services);
    auto statuses = h.events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["state"], "failed");
    EXPECT_TRUE(statuses.back()["error"].get<std::string>().starts_with(c.error_start))
        << statuses.back().dump();
    EXPECT_FALSE(h.slot_holds_model());
  }
}

TEST(UpdateModel, KeepsTheInstalledFilesKeepsStatusAndClearsPendingUpdate) {
  Harness& h = make_harness();
  h.install("model-s.gguf");
  h.install("main.gguf");
  h.install("model-m.gguf");
  testing::write_file(h.models() / "model-s.source", R"({"tier":"small","file":"a.gguf"})");
  testing::write_file(h.models() / "main.source", R"({"tier":"small","file":"a.gguf"})");
  model_preparation_job(h.services);
  ASSERT_EQ(get_model_status(h.state), ModelStatus::ready());
  announce_update(h.state, "newer.gguf");
  ASSERT_EQ(get_model_update(h.state), "newer.gguf");
  const std::uint64_t asked = h.state.stops.take_ticket();

  auto updated = update_model(h.services);
  ASSERT_TRUE(updated.has_value()) << updated.error();

  for (const char* gone : {"main.gguf", "main.source"}) {
    EXPECT_FALSE(fs::exists(h.models() / gone)) << gone;
  }
  // The working model stays until a verified replacement takes its place.
  for (const char* kept : {"model-s.gguf", "model-s.source", "model-m.gguf"}) {
    EXPECT_TRUE(fs::exists(h.models() / kept)) << kept;
  }
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
  EXPECT_EQ(get_model_update(h.state), std::nullopt);
  EXPECT_FALSE(h.slot_holds_model());
  EXPECT_EQ(h.state.stops.reason(asked), GenerationStops::Reason::interrupted);
}

TEST(UpdateModel, NextRetryDownloadsTheModelAgain) {
  Harness& h = make_harness();
  std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  h.server.serve("model-s.gguf", model);
  h.start_server();
  h.install("model-s.gguf");
  model_preparation_job(h.services);
  ASSERT_TRUE(update_model(h.services).has_value());
  std::size_t before = h.events.statuses().size();

  retry_model_load(h.services);
  ASSERT_TRUE(h.events.wait_for_outcomes(2));

  auto statuses = h.events.statuses();
  std::vector<ordered_json> after(statuses.begin() + static_cast<long>(before), statuses.end());
  ASSERT_GE(after.size(), 5u) << ordered_json(after).dump();
  EXPECT_EQ(after.front(), json_of(ModelStatus::loading()));
  expect_download_statuses({after.begin() + 1, after.end() - 2}, model.size());
  EXPECT_EQ(after[after.size() - 2], json_of(ModelStatus::loading()));
  EXPECT_EQ(after.back(), json_of(ModelStatus::ready()));
  EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"), model);
}

// A replacement that cannot be had (no server, a cut-off body, a digest
// that does not match, a file published with its right digest that ends
// llama.cpp's loader) leaves the old file, marker and model in use and says
// why; one that is verified and passes its trial takes the old file's place.
TEST(UpdateModel, KeepsTheOldFileUntilTheNewOneIsVerifiedAndTried) {
  const std::string old_model = testing::read_file(fixture("tiny-chat.gguf"));
  const std::string new_model = old_model + std::string(4096, '\0');  // same model, padded
  const std::string repeated = testing::read_file(fixture("repeated-token.gguf"));
  const std::string no_blocks = testing::read_file(fixture("zero-blocks.gguf"));
  const std::string million = testing::read_file(fixture("million-blocks.gguf"));
  struct Case {
    const char* label;
    bool serve;
    std::string digest;
    bool replaced;
    const char* error_start;
    const std::string* served;
  };
  const std::vector<Case> cases{
      {"no server", false, "", false, "GET https://127.0.0.1:1/", &new_model},
      {"digest does not match", true, digest_of(old_model), false, "контрольная сумма не сошлась",
       &new_model},
      {"repeated token string", true, digest_of(repeated), false, kDownloadFailedTrialText,
       &repeated},
      {"block count 0", true, digest_of(no_blocks), false, kDownloadFailedTrialText, &no_blocks},
      {"block count 1,000,000", true, digest_of(million), false, kDownloadFailedTrialText,
       &million},
      {"verified", true, digest_of(new_model), true, "", &new_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness& h = make_harness();
    h.install("model-s.gguf");
    const std::string marker = R"({"tier":"small","file":"model-s.gguf","hash":"old"})";
    testing::write_file(h.models() / "model-s.source", marker);
    if (c.serve) {
      h.server.serve("model-manifest.json",
                     ordered_json{{"small", "tiny-chat-v2.gguf"}, {"small-h", c.digest}}.dump());
      h.server.serve("tiny-chat-v2.gguf", *c.served);
      h.start_server();
    }
    model_preparation_job(h.services);
    ASSERT_TRUE(update_model(h.services).has_value());
    EXPECT_TRUE(testing::read_file(h.models() / "model-s.gguf") == old_model);

    model_preparation_job(h.services);
    EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
    EXPECT_TRUE(h.slot_holds_model());
    const auto failures = h.events.named("model-update-failed");
    if (c.replaced) {
      EXPECT_TRUE(failures.empty());
      EXPECT_TRUE(testing::read_file(h.models() / "model-s.gguf") == new_model);
      EXPECT_EQ(testing::read_file(h.models() / "model-s.source"),
                R"({"tier":"small","file":"tiny-chat-v2.gguf","hash":")" + c.digest + R"("})");
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_TRUE(failures[0].get<std::string>().starts_with(c.error_start)) << failures[0];
      EXPECT_TRUE(testing::read_file(h.models() / "model-s.gguf") == old_model);
      EXPECT_FALSE(fs::exists(h.models() / "model-s.gguf.part"));
      EXPECT_EQ(testing::read_file(h.models() / "model-s.source"), marker);
    }
    // Nothing more is pending: the next preparation just loads.
    model_preparation_job(h.services);
    EXPECT_EQ(h.events.named("model-update-failed").size(), failures.size());
  }
}

TEST(UpdateModel, ADamagedModelWhoseReplacementFailsReportsTheDownload) {
  Harness& h = make_harness();
  h.install("model-s.gguf", fixture("truncated.gguf"));
  model_preparation_job(h.services);
  ASSERT_EQ(h.events.statuses().back()["state"], "failed");
  ASSERT_TRUE(update_model(h.services).has_value());
  model_preparation_job(h.services);
  const auto last = h.events.statuses().back();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("GET https://127.0.0.1:1/")) << last;
  EXPECT_EQ(testing::read_file(h.models() / "model-s.gguf"),
            testing::read_file(fixture("truncated.gguf")));
  // Nothing works, so nothing says that the installed model still does.
  EXPECT_TRUE(h.events.named("model-update-failed").empty());
}

TEST(UpdateModel, ShippedModelIsNeverDeletedAndLoadsAgain) {
  Harness& h = make_harness();
  fs::create_directories(h.shipped.path() / "models");
  fs::copy_file(fixture("tiny-chat.gguf"), h.shipped.path() / "models" / "model-s.gguf");
  model_preparation_job(h.services);
  ASSERT_TRUE(update_model(h.services).has_value());
  EXPECT_TRUE(fs::exists(h.shipped.path() / "models" / "model-s.gguf"));

  model_preparation_job(h.services);
  EXPECT_EQ(count_state(h.events.statuses(), "downloading"), 0u);
  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
  EXPECT_TRUE(h.slot_holds_model());
}

// A shipped model, which is only ever read, cannot be renamed: it is listed
// as set aside and never loaded again, also when a retry asks for it.
TEST(LoadAtStartUpDeathTest, AShippedModelThatEndedTheLastRunIsNeverLoadedAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Harness& h = make_harness();
  const fs::path shipped = h.shipped.path() / "models" / "model-s.gguf";
  fs::create_directories(shipped.parent_path());
  fs::copy_file(fixture("repeated-token.gguf"), shipped);
  EXPECT_DEATH(
      {
        LoadSentinel loading(h.env, shipped, ModelRole::chat);
        (void)load_model_file(shipped);
      },
      "");

  start_model_preparation_at_start_up(h.services);
  ASSERT_TRUE(h.events.wait_for_outcomes(1));
  EXPECT_TRUE(fs::exists(shipped));
  EXPECT_TRUE(is_listed_as_set_aside(h.env, shipped));
  for (int retry = 0; retry < 2; ++retry) {
    const ModelStatus status = get_model_status(h.state);
    ASSERT_EQ(status.state, ModelStatus::State::failed);
    EXPECT_TRUE(status.error.starts_with(std::string(kSetAsideText) + ": ")) << status.error;
    EXPECT_NE(status.error.find("больше не загружается"), std::string::npos) << status.error;
    EXPECT_FALSE(h.slot_holds_model());
    model_preparation_job(h.services);
  }
}

// A tier switch (reload) and an update wait for the model lock, which a
// stuck download holds: each cancels the download instead of waiting for
// ever.
TEST(ReloadModel, AndUpdateCancelAStuckDownload) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "reload");
    Harness& h = make_harness();
    auto gate = std::make_shared<testing::Gate>();
    h.server.routes().Get("/model-s.gguf", [gate](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                               [gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset != 0) gate->wait();
                                 return offset == 0 && sink.write("GGUF", 4);
                               });
    });
    h.start_server();
    ASSERT_TRUE(start_model_preparation(h.services));
    ASSERT_TRUE(h.events.wait_until([](const std::vector<ordered_json>& statuses) {
      return !statuses.empty() && statuses.back()["state"] == "downloading" &&
             statuses.back()["total"] != 0;
    }));
    auto done = std::async(std::launch::async, [&h, update] {
      return update ? update_model(h.services) : reload_model(h.services);
    });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate->open();
    ASSERT_TRUE(returned) << "the command still waits for the download";
    EXPECT_TRUE(done.get().has_value());
    ASSERT_TRUE(h.events.wait_until([](const std::vector<ordered_json>& statuses) {
      return std::any_of(statuses.begin(), statuses.end(), [](const ordered_json& s) {
        return s["state"] == "failed" && s["error"] == kDownloadCancelledText;
      });
    }));
  }
}

TEST(ReloadModel, FollowsTheTierSettingAndKeepsTheOtherFile) {
  Harness& h = make_harness();
  std::string model = testing::read_file(fixture("tiny-chat.gguf"));
  h.server.serve("model-m.gguf", model);
  h.start_server();
  h.install("model-s.gguf");
  testing::write_file(h.data.path() / "settings.json", R"({"modelTier":"small"})");
  model_preparation_job(h.services);
  ASSERT_EQ(get_model_status(h.state), ModelStatus::ready());
  testing::write_file(h.data.path() / "settings.json", R"({"modelTier":"medium"})");
  const std::uint64_t asked = h.state.stops.take_ticket();

  std::promise<std::expected<void, std::string>> replied;
  reload_model_async(h.services, [&replied](std::expected<void, std::string> reply) {
    replied.set_value(std::move(reply));
  });
  EXPECT_EQ(h.state.stops.reason(asked), GenerationStops::Reason::interrupted);
  EXPECT_TRUE(replied.get_future().get().has_value());
  ASSERT_TRUE(h.events.wait_for_outcomes(2));

  EXPECT_EQ(get_model_status(h.state), ModelStatus::ready());
  EXPECT_EQ(testing::read_file(h.models() / "model-m.gguf"), model);
  EXPECT_TRUE(fs::exists(h.models() / "model-s.gguf"));
  EXPECT_TRUE(fs::exists(h.models() / "model-m.source"));
}

bool draft_loaded() {
  auto slot = draft_slot().lock();
  return slot && (*slot)->model != nullptr;
}

// The draft of faster answers loads with a medium chat model, not with a
// small one, and goes when the chat model goes.
TEST(ModelPreparation, LoadsTheDraftBesideTheMediumTierOnly) {
  for (const char* tier : {"small", "medium"}) {
    SCOPED_TRACE(tier);
    Harness& h = make_harness();
    h.install(std::string(tier) == "small" ? "model-s.gguf" : "model-m.gguf");
    h.install("draft.gguf", fixture("tiny-draft.gguf"));
    testing::write_file(h.data.path() / "settings.json",
                        std::string(R"({"modelTier":")") + tier + R"("})");
    ASSERT_TRUE(ensure_model_loaded(h.services).has_value());
    EXPECT_EQ(draft_loaded(), std::string(tier) == "medium");
    ASSERT_TRUE(update_model(h.services).has_value());
    EXPECT_FALSE(draft_loaded());
  }
}

// The draft comes after a medium chat model with faster answers on,
// quietly: a sound file is installed and loaded beside it; a damaged one
// (its digest or its trial fails) or none on the server leaves no file, no
// status and an empty draft slot, so answers go the plain way while the
// chat model stays ready. With faster answers off nothing is fetched.
TEST(ModelPreparation, FetchesTheDraftAfterAMediumChatModelAndFallsBackQuietly) {
  const std::string draft = testing::read_file(fixture("tiny-draft.gguf"));
  const std::string not_a_model = testing::gguf_bytes(64 * 1024);
  std::string damaged = draft;
  damaged[damaged.size() / 2] ^= 0x5a;
  const struct {
    const char* label;
    const char* tier;
    bool fast_answers;
    std::optional<std::string> served;  // the draft file's bytes, if served
    std::string announced_digest;
    bool loaded;
  } cases[] = {
      {"sound", "medium", true, draft, digest_of(draft), true},
      {"damaged in transfer", "medium", true, damaged, digest_of(draft), false},
      {"not a model", "medium", true, not_a_model, digest_of(not_a_model), false},
      {"not on the server", "medium", true, std::nullopt, digest_of(draft), false},
      {"small tier", "small", true, draft, digest_of(draft), false},
      {"faster answers off", "medium", false, draft, digest_of(draft), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness& h = make_harness();
    h.server.serve(
        "model-manifest.json",
        ordered_json{{"draft", "tiny-draft-v1.gguf"}, {"draft-h", c.announced_digest}}.dump());
    if (c.served) h.server.serve("tiny-draft-v1.gguf", *c.served);
    h.start_server();
    h.install(std::string(c.tier) == "small" ? "model-s.gguf" : "model-m.gguf");
    testing::write_file(h.data.path() / "settings.json",
                        std::string(R"({"modelTier":")") + c.tier + R"(","fastAnswers":)" +
                            (c.fast_answers ? "true" : "false") + "}");
    ASSERT_TRUE(ensure_model_loaded(h.services).has_value());
    ASSERT_FALSE(draft_loaded());

    prepare_draft_model(h.services);

    EXPECT_EQ(draft_loaded(), c.loaded);
    EXPECT_EQ(fs::exists(h.models() / "draft.gguf"), c.loaded);
    EXPECT_FALSE(fs::exists(h.models() / "draft.gguf.part"));
    if (c.loaded) EXPECT_EQ(testing::read_file(h.models() / "draft.gguf"), draft);
    EXPECT_TRUE(h.slot_holds_model());
    EXPECT_EQ(h.events.statuses(), (std::vector<ordered_json>{json_of(ModelStatus::loading())}));
  }
}

// The preparation job starts the draft's download by itself once the
// medium model is ready, and publishes nothing for it.
TEST(ModelPreparation, ReadyMediumModelStartsTheDraftDownload) {
  Harness& h = make_harness();
  const std::string draft = testing::read_file(fixture("tiny-draft.gguf"));
  h.server.serve(
      "model-manifest.json",
      ordered_json{{"draft", "tiny-draft-v1.gguf"}, {"draft-h", digest_of(draft)}}.dump());
  h.server.serve("tiny-draft-v1.gguf", draft);
  h.start_server();
  h.install("model-m.gguf");
  testing::write_file(h.data.path() / "settings.json",
                      R"({"modelTier":"medium","fastAnswers":true})");

  model_preparation_job(h.services);
  for (int i = 0; i < 1200 && !draft_loaded(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(draft_loaded());
  EXPECT_EQ(h.events.statuses(), (std::vector<ordered_json>{json_of(ModelStatus::loading()),
                                                            json_of(ModelStatus::ready())}));
}

TEST(UpdateModel, AsyncVariantRepliesAfterUnloading) {
  Harness& h = make_harness();
  h.install("model-s.gguf");
  model_preparation_job(h.services);
  std::promise<std::expected<void, std::string>> replied;
  update_model_async(h.services, [&replied](std::expected<void, std::string> reply) {
    replied.set_value(std::move(reply));
  });
  EXPECT_TRUE(replied.get_future().get().has_value());
  EXPECT_FALSE(h.slot_holds_model());
  EXPECT_TRUE(fs::exists(h.models() / "model-s.gguf"));
  EXPECT_TRUE(h.services.replace_requested.load());
}

// Update check cases over the small tier's marker, file and manifest.
struct UpdateCase {
  const char* label;
  std::optional<std::string> marker;     // marker text, if any
  bool installed_file;                   // models/model-s.gguf present
  std::optional<ordered_json> manifest;  // nothing: no manifest served
  std::optional<std::string> announced;
  std::optional<std::string> marker_after;  // expected marker text afterwards
};

TEST(CheckForUpdate, AnnouncesByDigestOrByNameOnly) {
  std::string installed = testing::read_file(fixture("tiny-chat.gguf"));
  std::string local = digest_of(installed);
  std::string other = digest_of("another model");
  std::string marker = R"({"tier":"small","file":"model-s.gguf","hash":")" + local + R"("})";
  std::string no_hash = R"({"tier":"small","file":"model-s.gguf"})";
  std::string imported =
      R"({"tier":"small","file":"mine.gguf","hash":")" + local + R"(","imported":true})";
  UpdateCase cases[] = {
      {"the user's own file", imported, true,
       ordered_json{{"small", "new-small.gguf"}, {"small-h", other}}, std::nullopt, imported},
      {"digest differs", marker, true, ordered_json{{"small-h", other}}, other, marker},
      {"digest equal except case", marker, true, ordered_json{{"small-h", upper(local)}},
       std::nullopt, marker},
      {"no digest, new name", marker, true, ordered_json{{"small", "new-small.gguf"}},
       "new-small.gguf", marker},
      {"no digest, same name", marker, true, ordered_json{{"small", "model-s.gguf"}}, std::nullopt,
       marker},
      {"no digest, unusable new name", marker, true, ordered_json{{"small", "new/small.gguf"}},
       std::nullopt, marker},
      {"no marker: computed and recorded, nothing announced", std::nullopt, true,
       ordered_json{{"small", "new-small.gguf"}}, std::nullopt,
       R"({"tier":"small","file":"new-small.gguf","hash":")" + local + R"("})"},
      {"marker without hash: computed, then compared", no_hash, true,
       ordered_json{{"small-h", other}}, other,
       R"({"tier":"small","file":"model-s.gguf","hash":")" + local + R"("})"},
      {"no marker and no installed file", std::nullopt, false,
       ordered_json{{"small", "new-small.gguf"}, {"small-h", other}}, std::nullopt, std::nullopt},
      {"no manifest", marker, true, std::nullopt, std::nullopt, marker},
      {"other tier's digest only", marker, true, ordered_json{{"medium-h", other}}, std::nullopt,
       marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness& h = make_harness();
    if (c.manifest) h.server.serve("model-manifest.json", c.manifest->dump());
    h.start_server();
    if (c.installed_file) h.install("model-s.gguf");
    if (c.marker) testing::write_file(h.models() / "model-s.source", *c.marker);

    check_for_update(h.services);

    EXPECT_EQ(get_model_update(h.state), c.announced);
    auto updates = h.events.updates();
    if (c.announced) {
      EXPECT_EQ(updates, std::vector<ordered_json>{ordered_json(*c.announced)});
    } else {
      EXPECT_TRUE(updates.empty());
    }
    fs::path marker_file = h.models() / "model-s.source";
    if (c.marker_after) {
      EXPECT_EQ(testing::read_file(marker_file), *c.marker_after);
    } else {
      EXPECT_FALSE(fs::exists(marker_file));
    }
  }
}

TEST(FirstTimeActions, FirstReadyStartsTheUpdateCheck) {
  Harness& h = make_harness(Harness::FollowUps::update_check);
  std::string other = digest_of("another model");
  h.server.serve("model-manifest.json", ordered_json{{"small-h", other}}.dump());
  h.start_server();
  h.install("model-s.gguf");

  model_preparation_job(h.services);
  ASSERT_TRUE(h.events.wait_for_updates(1));
  EXPECT_EQ(get_model_update(h.state), other);
}

TEST(FirstTimeActions, FirstLoadPreparesTheEmbeddingModelSilently) {
  Harness& h = make_harness(Harness::FollowUps::embedding);
  std::string embed = testing::read_file(fixture("tiny-embed.gguf"));
  h.server.serve(
      "model-manifest.json",
      ordered_json{{"embed", "tiny-embed-v1.gguf"}, {"embed-h", digest_of(embed)}}.dump());
  h.server.serve("tiny-embed-v1.gguf", embed);
  h.start_server();
  h.install("model-s.gguf");
  ASSERT_FALSE(is_embedding_model_loaded());

  model_preparation_job(h.services);
  for (int i = 0; i < 1200 && !is_embedding_model_loaded(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(is_embedding_model_loaded());
  EXPECT_EQ(testing::read_file(h.models() / "embed.gguf"), embed);
  // The passage vectors follow in the background, and are cached.
  for (int i = 0; i < 2400 && !embedding_state().has_passage_vectors(knowledge_index().passages);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(embedding_state().has_passage_vectors(knowledge_index().passages));
  EXPECT_TRUE(std::filesystem::exists(h.models() / "embed-vectors.cache"));
  EXPECT_EQ(h.events.statuses(), (std::vector<ordered_json>{json_of(ModelStatus::loading()),
                                                            json_of(ModelStatus::ready())}));
}

// Runs in a child process: loads through the process's own first-time
// actions, then asks to exit with status 3.
void load_then_exit(int status) {
  testing::TempDir data;
  FixedEnv env;
  env.data = data.path();
  env.memory = kEightGiB;
  fs::create_directories(data.path() / "models");
  fs::copy_file(fixture("tiny-chat.gguf"), data.path() / "models" / "model-s.gguf");
  AppState state(nullptr);
  WorkerPool pool;
  ModelServices services{state, env, pool, {"https://127.0.0.1:1/", std::nullopt}};
  if (!ensure_model_loaded(services)) std::exit(99);
  std::exit(status);
}

TEST(ExitHandlerDeathTest, ExitStatusIsKeptBeforeAnyLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(ExitHandlerDeathTest, ExitAfterALoadEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_then_exit(3), ::testing::ExitedWithCode(0), "");
}

// A run that dies loading the installed model (as llama.cpp's loader aborts
// on these files) leaves its sentinel; the next start tries the file in a
// process of its own, sets aside one that ends that too, says so and does
// not load it, and keeps a sound model whose load was only cut short.
TEST(LoadAtStartUpDeathTest, AModelThatEndedTheLastRunIsSetAsideOnlyWhenItEndsATrialToo) {
  // The dying run must write into this harness's folder: a forked child.
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* fixture;
    bool set_aside;
  } cases[] = {{"repeated-token.gguf", true},
               {"zero-blocks.gguf", true},
               {"million-blocks.gguf", true},
               {"tiny-chat.gguf", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Harness& h = make_harness();
    h.install("model-s.gguf", fixture(c.fixture));
    const std::string marker = R"({"tier":"small","file":"model-s.gguf","hash":"00"})";
    testing::write_file(h.models() / "model-s.source", marker);
    const fs::path installed = h.models() / "model-s.gguf";
    if (c.set_aside) {
      EXPECT_DEATH(
          {
            LoadSentinel loading(h.env, installed, ModelRole::chat);
            (void)load_model_file(installed);
          },
          "");
    } else {
      // A sound load cut short by a kill.
      EXPECT_EXIT(
          {
            LoadSentinel loading(h.env, installed, ModelRole::chat);
            std::_Exit(9);
          },
          ::testing::ExitedWithCode(9), "");
    }
    ASSERT_TRUE(last_run_ended_in_a_load(h.env));

    start_model_preparation_at_start_up(h.services);
    ASSERT_TRUE(h.events.wait_for_outcomes(1));
    EXPECT_FALSE(last_run_ended_in_a_load(h.env));
    const ModelStatus status = get_model_status(h.state);
    if (!c.set_aside) {
      EXPECT_EQ(status, ModelStatus::ready());
      EXPECT_TRUE(fs::exists(installed));
      continue;
    }
    ASSERT_EQ(status.state, ModelStatus::State::failed);
    EXPECT_TRUE(status.error.starts_with(std::string(kSetAsideText) + ": ")) << status.error;
    EXPECT_NE(status.error.find("Выберите другой файл модели"), std::string::npos);
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_TRUE(fs::exists(h.models() / "model-s.gguf.set-aside"));
    EXPECT_EQ(testing::read_file(h.models() / "model-s.source.set-aside"), marker);
    EXPECT_FALSE(h.slot_holds_model());
  }
}

}  // namespace
}  // namespace ardimon
