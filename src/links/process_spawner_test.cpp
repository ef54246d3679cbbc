#include "links/process_spawner.h"
#include "base/test_files.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "links/links.h"

namespace ardimon {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// Waits for a file the child writes; a generous bound only stops a broken
// test from hanging, it is not a timing claim.
bool wait_for(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

#if defined(__linux__)
// Children of this process that have ended but were never waited for.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}
#endif

// A program that writes its argument count and first argument to a file,
// renaming it into place so the test never reads it half-written.
class PosixSpawnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ardimon-spawn-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    script_ = dir_ / "record-arg";
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"" << dir_.string()
                           << "/out.tmp\"\nmv \"" << dir_.string() << "/out.tmp\" \""
                           << dir_.string() << "/out\"\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path script_;
};

TEST_F(PosixSpawnerTest, ArgumentArrivesExactlyAndUninterpreted) {
  const std::string urls[] = {
      "https://ardimon.example/a b;touch " + dir_.string() + "/pwned",
      "http://x/$(touch " + dir_.string() + "/pwned)`id`|&>'\"*",
      "mailto:",
  };
  auto spawner = make_posix_spawner();
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    fs::remove(dir_ / "out");
    ASSERT_TRUE(open_in_system(*spawner, script_.string(), url).has_value());
    ASSERT_TRUE(wait_for(dir_ / "out"));
    EXPECT_EQ(read_file(dir_ / "out"), "1\n" + url);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(PosixSpawnerTest, OpenUrlUsesTheEnvironmentsOpener) {
  auto spawner = make_posix_spawner();
  FixedEnv env;
  env.opener = script_.string();
  ASSERT_TRUE(open_external_url(*spawner, env, "HTTPS://Example.ORG/Q").has_value());
  ASSERT_TRUE(wait_for(dir_ / "out"));
  EXPECT_EQ(read_file(dir_ / "out"), "1\nHTTPS://Example.ORG/Q");
}

TEST_F(PosixSpawnerTest, MissingProgramIsAnOpeningFailure) {
  auto spawner = make_posix_spawner();
  EXPECT_EQ(open_in_system(*spawner, (dir_ / "no-such-program").string(), "mailto:").error(),
            "open_url: No such file or directory (os error 2)");
  EXPECT_EQ(open_in_system(*spawner, "ardimon-no-such-program-in-path", "mailto:").error(),
            "open_url: No such file or directory (os error 2)");
}

#if defined(__linux__)
// The development server blocks SIGINT and SIGTERM in all its threads; a
// program it starts must still be stoppable by them.
TEST_F(PosixSpawnerTest, ChildStartsWithNoSignalBlocked) {
  const fs::path script = dir_ / "record-mask";
  // Only built-in commands until the mask is read: the shell blocks every
  // signal around each fork of its own.
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read -r line; do case \"$line\" in SigBlk:*) "
                           "printf '%s' \"$line\" > \"$1.tmp\";; esac; done < /proc/$$/status\n"
                           "mv \"$1.tmp\" \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &previous), 0);
  auto spawner = make_posix_spawner();
  auto started = spawner->spawn_detached(script.string(), (dir_ / "mask").string());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait_for(dir_ / "mask"));
  EXPECT_EQ(read_file(dir_ / "mask"), "SigBlk:\t0000000000000000");
}

TEST_F(PosixSpawnerTest, EndedChildrenAreReaped) {
  auto spawner = make_posix_spawner();
  for (int i = 0; i < 3; ++i) {
    fs::remove(dir_ / "out");
    ASSERT_TRUE(spawner->spawn_detached(script_.string(), "x").has_value());
    ASSERT_TRUE(wait_for(dir_ / "out"));
  }
  // The children have written their file and are ending; each must be
  // collected, so the count of zombies drops to zero.
  bool none_left = false;
  for (int i = 0; i < 2000 && !none_left; ++i) {
    none_left = zombie_children() == 0;
    if (!none_left) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(none_left);
}
#endif

}  // namespace
}  // namespace ardimon
