// Crash safety: the program's files survive a SIGKILL at any moment, and
// damaged cache, marker and manifest files are recovered from, not trusted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/unique_fd.h"
#include "crash_texts.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "models/part_file.h"
#include "models/test_https_server.h"
#include "models/test_support.h"
#include "rag/knowledge_index.h"
#include "rag/vector_cache.h"
#include "records/documents.h"

extern char** environ;

namespace ardimon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHelper = std::string(ARDIMON_BIN_DIR) + "/ardimon-crash-helper";

// One started helper process; killed and reaped when it goes, so no test
// leaves a child behind.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, read_end.get());
    args.insert(args.begin(), kHelper);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kHelper.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    out_ = std::move(read_end);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }

  bool started() const { return pid_ > 0; }

  // The next line the child prints; "" when it ends first.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The wait status after a SIGKILL.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    return reap();
  }

  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
};

// --- saves killed mid-way ---------------------------------------------------

TEST(KilledSave, DocumentIsAlwaysTheWholeOldOrTheWholeNewText) {
  testing::TempDir data;
  FixedEnv env;
  env.data = data.path();
  const std::string texts[] = {crash::conversation_text(0), crash::conversation_text(1)};
  constexpr int kKills = 300;
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int seen[2] = {0, 0};
  for (int kill = 0; kill < kKills; ++kill) {
    Child saver({"save-loop", data.path().string()});
    ASSERT_TRUE(saver.started());
    ASSERT_EQ(saver.read_line(), "ready") << "kill " << kill;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const int status = saver.kill_and_reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kill;

    auto text = read_document(env, DocumentName::conversations);
    ASSERT_TRUE(text.has_value()) << text.error();
    const bool whole_old = *text == texts[0];
    const bool whole_new = *text == texts[1];
    ASSERT_TRUE(whole_old || whole_new)
        << "kill " << kill << ": a document of " << text->size() << " bytes";
    ++seen[whole_old ? 0 : 1];
  }
  std::printf("%d kills survived: %d times the first text, %d times the second\n", kKills, seen[0],
              seen[1]);
}

// --- a model and its marker installed together --------------------------------

// Killed at any moment of installing a model with its marker, then started:
// the model and the marker always belong together, and nothing is left over.
TEST(KilledInstall, StartUpLeavesTheOldPairOrTheNewPair) {
  testing::TempDir data;
  FixedEnv env;
  env.data = data.path();
  const fs::path models = data.path() / "models";
  const crash::ModelPair pairs[] = {crash::model_pair(0), crash::model_pair(1)};
  constexpr int kKills = 100;
  std::mt19937 random(20241221);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int seen[2] = {0, 0};
  for (int kill = 0; kill < kKills; ++kill) {
    Child installer({"install-loop", data.path().string()});
    ASSERT_TRUE(installer.started());
    ASSERT_EQ(installer.read_line(), "ready") << "kill " << kill;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const int status = installer.kill_and_reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kill;

    finish_interrupted_installs(env);

    const std::string model = testing::read_file(models / "model-s.gguf");
    auto marker = read_marker(env, ModelTier::small);
    ASSERT_TRUE(marker.has_value()) << "kill " << kill << ": the marker cannot be read";
    const int which = model == pairs[0].bytes ? 0 : model == pairs[1].bytes ? 1 : -1;
    ASSERT_NE(which, -1) << "kill " << kill << ": a model of " << model.size() << " bytes";
    EXPECT_EQ(marker->file, pairs[which].file) << "kill " << kill;
    EXPECT_EQ(marker->hash, pairs[which].hash) << "kill " << kill;
    for (const char* leftover :
         {"model-s.gguf.part", "model-s.source.next", "model-s.source.tmp"}) {
      EXPECT_FALSE(fs::exists(models / leftover)) << "kill " << kill << ": " << leftover;
    }
    ++seen[which];
  }
  std::printf("%d kills survived: %d times the first pair, %d times the second\n", kKills, seen[0],
              seen[1]);
}

// --- downloads killed mid-body ----------------------------------------------

// Holds the first request's body half-way until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [this] { return open; });
  }
};

struct KilledDownloadCase {
  const char* label;
  bool old_model_present;
};

class KilledDownload : public ::testing::TestWithParam<KilledDownloadCase> {
 protected:
  fs::path models() const { return data.path() / "models"; }

  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
};

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

TEST_P(KilledDownload, FinalFileUntouchedAndNextStartBeginsFromZero) {
  constexpr std::size_t kBeforeKill = 1u << 20;
  // A real model: the download tries it in a process of its own before
  // installing it.
  const std::string body = testing::read_file(fs::path(ARDIMON_FIXTURE_DIR) / "tiny-chat.gguf");
  auto gate = std::make_shared<Gate>();
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto ranged = std::make_shared<std::atomic<bool>>(false);
  server.routes().Get("/model-s.gguf", [=](const httplib::Request& request,
                                           httplib::Response& response) {
    if (request.has_header("Range")) ranged->store(true);
    const bool first = requests->fetch_add(1) == 0;
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (!first)
                                      return sink.write(body.data() + offset, body.size() - offset);
                                    sink.write(body.data(), kBeforeKill);
                                    gate->wait();
                                    return false;
                                  });
  });
  server.start();
  if (GetParam().old_model_present) testing::write_file(models() / "model-s.gguf", "old model");

  {
    Child downloader(
        {"download", data.path().string(), server.base_url(), server.ca_file().string()});
    ASSERT_TRUE(downloader.started());
    // Kill once the body has started landing in the .part file.
    const fs::path part = models() / "model-s.gguf.part";
    for (int i = 0; i < 60000 && size_or_zero(part) < kBeforeKill; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(size_or_zero(part), kBeforeKill);
    const int status = downloader.kill_and_reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  gate->release();

  if (GetParam().old_model_present) {
    EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), "old model");
  } else {
    EXPECT_FALSE(fs::exists(models() / "model-s.gguf"));
  }
  EXPECT_FALSE(fs::exists(models() / "model-s.source"));

  Child again({"download", data.path().string(), server.base_url(), server.ca_file().string()});
  ASSERT_TRUE(again.started());
  const int status = again.reap();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(requests->load(), 2);
  EXPECT_FALSE(ranged->load()) << "a download asked for part of the file";
  EXPECT_TRUE(testing::read_file(models() / "model-s.gguf") == body);
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
  FixedEnv env;
  env.data = data.path();
  EXPECT_TRUE(read_marker(env, ModelTier::small).has_value());
}

// The process trying `part` (ardimon-backend-probe --trial), if one runs.
std::optional<pid_t> trial_process_of(const fs::path& part) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end while it is read: its file then fails to read.
    UniqueFd fd(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    std::string cmdline(4096, '\0');
    const ssize_t got = ::read(fd.get(), cmdline.data(), cmdline.size());
    cmdline.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (cmdline.find("--trial") != std::string::npos &&
        cmdline.find(part.string()) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// Killed while the complete file is tried in its own process: the installed
// model and marker stay, and the next start removes the ".part".
TEST_P(KilledDownload, DuringTheTrialKeepsTheOldModel) {
  const std::string body = testing::read_file(fs::path(ARDIMON_FIXTURE_DIR) / "tiny-chat.gguf");
  server.serve("model-s.gguf", body);
  server.start();
  const fs::path part = models() / "model-s.gguf.part";
  FixedEnv env;
  env.data = data.path();
  // The trial of a tiny model is short; a try whose kill came too late
  // installed the model and is done again.
  bool killed_in_trial = false;
  for (int attempt = 0; attempt < 5 && !killed_in_trial; ++attempt) {
    std::error_code ignored;
    fs::remove_all(models(), ignored);
    fs::create_directories(models());
    if (GetParam().old_model_present) testing::write_file(models() / "model-s.gguf", "old model");
    Child downloader(
        {"download", data.path().string(), server.base_url(), server.ca_file().string()});
    ASSERT_TRUE(downloader.started());
    std::optional<pid_t> trial;
    // Until the trial is seen or the download has installed the model.
    for (int i = 0; i < 120000 && !trial && !fs::exists(models() / "model-s.source"); ++i) {
      trial = trial_process_of(part);
      if (!trial) std::this_thread::sleep_for(1ms);
    }
    if (!trial) continue;
    downloader.kill_and_reap();
    // The next start; a kill that came once the verdict was in may have
    // begun the install, which this completes: too late, try again.
    finish_interrupted_installs(env);
    if (fs::exists(models() / "model-s.source")) continue;
    killed_in_trial = true;
  }
  ASSERT_TRUE(killed_in_trial) << "no attempt was killed while its trial ran";
  if (GetParam().old_model_present) {
    EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), "old model");
  } else {
    EXPECT_FALSE(fs::exists(models() / "model-s.gguf"));
  }
  EXPECT_FALSE(fs::exists(part));
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledDownload,
                         ::testing::Values(KilledDownloadCase{"first_download", false},
                                           KilledDownloadCase{"replacing_a_model", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- damaged vector cache ---------------------------------------------------

using Bytes = std::vector<unsigned char>;

struct CacheDamage {
  const char* label;
  Bytes (*damage)(const Bytes& good);
};

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<unsigned char>(random());
  return out;
}

const CacheDamage kCacheDamages[] = {
    {"empty", [](const Bytes&) { return Bytes(); }},
    {"cut_inside_header", [](const Bytes& good) { return Bytes(good.begin(), good.begin() + 19); }},
    {"header_only", [](const Bytes& good) { return Bytes(good.begin(), good.begin() + 32); }},
    {"cut_inside_vectors",
     [](const Bytes& good) { return Bytes(good.begin(), good.begin() + good.size() / 2); }},
    {"random_same_length", [](const Bytes& good) { return random_bytes(good.size(), 1); }},
    {"random_header",
     [](const Bytes& good) {
       Bytes out = good;
       const Bytes noise = random_bytes(32, 2);
       std::copy(noise.begin(), noise.end(), out.begin());
       return out;
     }},
    {"random_short", [](const Bytes&) { return random_bytes(1000, 3); }},
};

class DamagedVectorCache : public ::testing::TestWithParam<CacheDamage> {};

TEST_P(DamagedVectorCache, IsRejectedAndRebuilt) {
  testing::TempDir data;
  const fs::path cache = data.path() / "models" / "embed-vectors.cache";
  const VectorCacheLocation location{cache, 98765};
  const auto& passages = knowledge_index().passages;
  ASSERT_FALSE(passages.empty());
  int calls = 0;
  // A stand-in embedding: four components drawn from the text.
  PassageEmbedder embed = [&calls](std::span<const Passage> all) -> std::optional<VectorList> {
    VectorList vectors;
    for (const Passage& passage : all) {
      ++calls;
      const std::string& text = passage.text;
      vectors.push_back({static_cast<float>(text.size()), static_cast<float>(text.front()),
                         static_cast<float>(text.back()), 1.0f});
    }
    return vectors;
  };
  const auto built = load_or_build_vectors(passages, location, 4, embed);
  ASSERT_TRUE(built.has_value());
  const auto good = read_cache_file(cache);
  ASSERT_TRUE(good.has_value());

  testing::write_file(cache, [&] {
    const Bytes damaged = GetParam().damage(*good);
    return std::string(damaged.begin(), damaged.end());
  }());
  calls = 0;
  EXPECT_EQ(load_or_build_vectors(passages, location, 4, embed), built);
  EXPECT_EQ(calls, static_cast<int>(passages.size()));
  EXPECT_EQ(read_cache_file(cache), good);

  // The rebuilt file is trusted again by the next run.
  calls = 0;
  EXPECT_EQ(load_or_build_vectors(passages, location, 4, embed), built);
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedVectorCache, ::testing::ValuesIn(kCacheDamages),
                         [](const auto& info) { return std::string(info.param.label); });

// --- markers and manifests that are not JSON ----------------------------------

const std::string kNotJson[] = {
    "",
    "not json",
    "{",
    "{\"tier\":\"small\",\"file\":\"model-s.gguf\"",
    "{\"tier\":\"small\",\"file\":\"model-s.gguf\"} trailing",
    "\xff\xfe{\"tier\":\"small\"}",
    std::string("\x00\x01\x02", 3),
    "[\"small\",\"model-s.gguf\"]",
    "null",
};

class NotJsonRecord : public ::testing::TestWithParam<std::string> {};

TEST_P(NotJsonRecord, MarkerReadsAsAbsent) {
  testing::TempDir data;
  FixedEnv env;
  env.data = data.path();
  testing::write_file(data.path() / "models" / "model-s.source", GetParam());
  EXPECT_FALSE(read_marker(env, ModelTier::small).has_value());
}

TEST_P(NotJsonRecord, LegacyMarkerFallsBackToTheAutomaticTier) {
  testing::TempDir data;
  FixedEnv env;
  env.data = data.path();
  env.memory = 8ull << 30;
  testing::write_file(data.path() / "models" / "main.gguf", "legacy model");
  testing::write_file(data.path() / "models" / "main.source", GetParam());
  migrate_legacy_layout(env);
  EXPECT_EQ(testing::read_file(data.path() / "models" / "model-s.gguf"), "legacy model");
  EXPECT_FALSE(fs::exists(data.path() / "models" / "model-m.gguf"));
}

TEST_P(NotJsonRecord, ServedManifestIsAbsentSoTheDefaultNameIsFetchedUnchecked) {
  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server(server_files.path());
  server.serve("model-manifest.json", GetParam());
  const std::string model = testing::read_file(fs::path(ARDIMON_FIXTURE_DIR) / "tiny-chat.gguf");
  server.serve("model-s.gguf", model);
  server.start();
  const ModelServerConfig config{server.base_url(), server.ca_file()};
  EXPECT_FALSE(fetch_manifest(config).has_value());

  FixedEnv env;
  env.data = data.path();
  AppState state([](std::string_view, const nlohmann::ordered_json&) {});
  auto done = download_model_file(state, env, config, DownloadTarget::small_model);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(testing::read_file(data.path() / "models" / "model-s.gguf") == model);
}

INSTANTIATE_TEST_SUITE_P(Texts, NotJsonRecord, ::testing::ValuesIn(kNotJson));

}  // namespace
}  // namespace ardimon
