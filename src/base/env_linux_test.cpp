// count_physical_cores on small sysfs-shaped trees: hyper-threads of one core
// count once, cores of other packages count apart, an unreadable CPU gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/test_files.h"

namespace ardimon {
namespace {

struct Cpu {
  unsigned number;
  std::string package;  // file contents; "" leaves the file out
  std::string core;
};

struct TopologyCase {
  const char* name;
  std::vector<Cpu> tree;
  std::vector<unsigned> asked;
  std::optional<unsigned> cores;
};

class TopologyTest : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(TopologyTest, CountsDistinctCores) {
  const TopologyCase& c = GetParam();
  testing::TempDir root;
  for (const Cpu& cpu : c.tree) {
    const auto topology = root.path() / ("cpu" + std::to_string(cpu.number)) / "topology";
    std::filesystem::create_directories(topology);
    if (!cpu.package.empty()) testing::write_file(topology / "physical_package_id", cpu.package);
    if (!cpu.core.empty()) testing::write_file(topology / "core_id", cpu.core);
  }
  EXPECT_EQ(count_physical_cores(root.path(), c.asked), c.cores);
}

const std::vector<Cpu> kTwoCoresFourThreads{
    {0, "0\n", "0\n"}, {1, "0\n", "1\n"}, {2, "0\n", "0\n"}, {3, "0\n", "1\n"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyTest,
    ::testing::Values(
        TopologyCase{
            "one_thread_a_core", {{0, "0", "0"}, {1, "0", "1"}, {2, "0", "2"}}, {0, 1, 2}, 3},
        TopologyCase{"hyper_threads_count_once", kTwoCoresFourThreads, {0, 1, 2, 3}, 2},
        TopologyCase{"affinity_on_one_core", kTwoCoresFourThreads, {0, 2}, 1},
        TopologyCase{"same_core_id_in_two_packages", {{0, "0", "0"}, {1, "1", "0"}}, {0, 1}, 2},
        TopologyCase{"missing_core_id", {{0, "0", "0"}, {1, "0", ""}}, {0, 1}, std::nullopt},
        TopologyCase{"missing_cpu_folder", {{0, "0", "0"}}, {0, 7}, std::nullopt},
        TopologyCase{"unreadable_number", {{0, "zero", "0"}}, {0}, std::nullopt},
        TopologyCase{"no_cpus_asked", kTwoCoresFourThreads, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) {
      return std::string(info.param.name);
    });

TEST(PhysicalCores, NeverMoreThanTheUsableCpusNorZero) {
  EXPECT_GE(physical_core_count(), 1u);
  EXPECT_LE(physical_core_count(), usable_cpu_count());
}

// Between two readings of /proc/stat's first line, the host's share of the
// time, as CPUs out of the caller's.
TEST(BusyCpus, StolenTimeCountsAsTheCpusItAmountsTo) {
  const std::string start = "cpu  1000 10 200 9000 50 0 20 100 0 0";
  const struct {
    std::string before, after;
    unsigned cpus, stolen;
  } cases[] = {
      // 1,000 ticks pass, none stolen.
      {start, "cpu  1600 10 300 9300 50 0 20 100 0 0", 15, 0},
      // 130 of 1,000 ticks stolen: 1.95 of 15 CPUs.
      {start, "cpu  1500 10 300 9270 50 0 20 230 0 0", 15, 2},
      // The same share of 2 CPUs is a quarter of one.
      {start, "cpu  1500 10 300 9270 50 0 20 230 0 0", 2, 0},
      // Guest time is already inside user time and is not counted twice.
      {start, "cpu  1500 10 300 9270 50 0 20 230 5000 0", 15, 2},
      // No time passed, or the line has no steal field, or is not the line.
      {start, start, 15, 0},
      {"cpu  1000 10 200 9000 50 0 20", "cpu  1500 10 300 9270 50 0 20", 15, 0},
      {"intr 5", start, 15, 0},
      {"", "", 15, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stolen_cpus(c.before, c.after, c.cpus), c.stolen) << c.before << " -> " << c.after;
  }
}

// Two threads spinning beside the caller are counted: runnable threads count
// whether or not they hold a core at the moment.
TEST(BusyCpus, ThreadsSpinningBesideTheCallerAreCounted) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> spinning;
  for (int i = 0; i < 2; ++i) {
    spinning.emplace_back([&] {
      ++started;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  const auto busy = busy_cpu_count();
  stop = true;
  for (std::thread& thread : spinning) thread.join();
  ASSERT_TRUE(busy.has_value());
  EXPECT_GE(*busy, 2u);
}

}  // namespace
}  // namespace ardimon
