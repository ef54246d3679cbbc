// count_physical_cores on small sysfs-shaped trees: hyper-threads of one core
// count once, cores of other packages count apart, an unreadable CPU gives up.
// busy_cpus_between on pairs of /proc/stat readings: only the CPUs of the
// mask count, steal is busy, offline and malformed lines are left out.
#include <gtest/gtest.h>

#include <algorithm>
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

// Two readings of /proc/stat laid out as the kernel writes them, the
// machine's line first and the counters after the CPU lines.
std::string proc_stat(
    const std::vector<std::string>& cpu_lines,
    const std::string& machine = "8245777 244931 899457 7088295 9831 0 8605 5038 0 0") {
  std::string text = "cpu  " + machine + "\n";
  for (const std::string& line : cpu_lines) text += line + "\n";
  return text +
         "intr 310845362 0 9 0 0 0 0 0 0 0 0 0 0 156 0 0 0\n"
         "ctxt 670331585\n"
         "btime 1798762000\n"
         "processes 1016935\n"
         "procs_running 9\n"
         "procs_blocked 0\n"
         "softirq 95134882 3 21873201 2 917433 0 0 41 37384162 0 34960040\n";
}

// Fifty milliseconds, five ticks, of four CPUs: 0 and 1 busy, 2 and 3 idle.
const std::string kBefore = proc_stat({"cpu0 781628 17958 93864 204185 1412 0 857 331 0 0",
                                       "cpu1 796440 18872 88214 194261 1395 0 636 362 0 0",
                                       "cpu2 427120 14154 52873 604126 477 0 715 315 0 0",
                                       "cpu3 431467 13960 53378 599619 371 0 397 338 0 0"});
const std::string kAfter = proc_stat({"cpu0 781632 17958 93865 204185 1412 0 857 331 0 0",
                                      "cpu1 796443 18872 88215 194262 1395 0 636 362 0 0",
                                      "cpu2 427120 14154 52873 604131 477 0 715 315 0 0",
                                      "cpu3 431467 13960 53378 599624 371 0 397 338 0 0"});

struct BusyCase {
  const char* name;
  std::string before, after;
  std::vector<unsigned> cpus;
  std::optional<unsigned> busy;
};

class BusyCpusTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyCpusTest, CountsTheMasksCpusMostlyBusy) {
  const BusyCase& c = GetParam();
  EXPECT_EQ(busy_cpus_between(c.before, c.after, c.cpus), c.busy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyCpusTest,
    ::testing::Values(
        BusyCase{"mask_excludes_the_busy_cpus", kBefore, kAfter, {2, 3}, 0},
        BusyCase{"mask_includes_them", kBefore, kAfter, {0, 1, 2, 3}, 2},
        BusyCase{"mask_includes_one", kBefore, kAfter, {1, 2}, 1},
        // The host ran other guests on CPU 2 for 4 of its 5 ticks, on CPU 3
        // for 2 of 5: most of CPU 3's time was still idle.
        BusyCase{
            "stolen_time_is_busy",
            proc_stat({"cpu2 100 0 50 9000 10 0 0 40 0 0", "cpu3 100 0 50 9000 10 0 0 40 0 0"}),
            proc_stat({"cpu2 100 0 50 9001 10 0 0 44 0 0", "cpu3 100 0 50 9003 10 0 0 42 0 0"}),
            {2, 3},
            1},
        // Guest time is already inside user time: 2 of 5 ticks, not 4 of 7.
        BusyCase{"guest_time_counts_once",
                 proc_stat({"cpu0 100 0 50 9000 10 0 0 0 60 0"}),
                 proc_stat({"cpu0 102 0 50 9003 10 0 0 0 62 0"}),
                 {0},
                 0},
        // Waiting for the disk leaves the CPU free; interrupts keep it busy.
        BusyCase{"iowait_is_idle_and_irq_is_work",
                 proc_stat({"cpu0 100 0 50 9000 10 0 0 0 0 0", "cpu1 100 0 50 9000 10 7 9 0 0 0"}),
                 proc_stat({"cpu0 101 0 50 9000 14 0 0 0 0 0", "cpu1 100 0 50 9002 10 9 10 0 0 0"}),
                 {0, 1},
                 1},
        // Half the time is not most of it.
        BusyCase{"exactly_half_is_not_busy",
                 proc_stat({"cpu0 100 0 50 9000 10 0 0 0 0 0"}),
                 proc_stat({"cpu0 102 0 51 9003 10 0 0 0 0 0"}),
                 {0},
                 0},
        // The machine's line is not CPU 0's, and cpu1 is not cpu12.
        BusyCase{"machine_line_and_two_digit_cpus",
                 proc_stat({"cpu0 100 0 50 9000 10 0 0 0 0 0", "cpu1 100 0 50 9000 10 0 0 0 0 0",
                            "cpu12 100 0 50 9000 10 0 0 0 0 0"}),
                 proc_stat({"cpu0 100 0 50 9005 10 0 0 0 0 0", "cpu1 100 0 50 9005 10 0 0 0 0 0",
                            "cpu12 105 0 50 9000 10 0 0 0 0 0"},
                           "8245977 244931 899457 7088295 9831 0 8605 5038 0 0"),
                 {0, 12},
                 1},
        // CPU 3 went offline between the readings, CPU 7 was never there.
        BusyCase{"offline_cpus_are_left_out",
                 kBefore,
                 proc_stat({"cpu0 781632 17958 93865 204185 1412 0 857 331 0 0",
                            "cpu1 796443 18872 88215 194262 1395 0 636 362 0 0",
                            "cpu2 427120 14154 52873 604131 477 0 715 315 0 0"}),
                 {0, 3, 7},
                 1},
        BusyCase{"only_offline_cpus_tell_nothing", kBefore, kAfter, {7, 8}, std::nullopt},
        // A line with a field that is not a number, one cut off after three
        // fields, one with a negative count: those CPUs are not counted.
        BusyCase{"malformed_lines_are_left_out",
                 proc_stat({"cpu0 100 0 50 9000 10 0 0 0 0 0", "cpu1 100 0 50 9000 10 0 0 0 0 0",
                            "cpu2 100 0 50 9000 10 0 0 0 0 0", "cpu3 100 0 50 9000 10 0 0 0 0 0"}),
                 proc_stat({"cpu0 105 0 50 9000 10 0 0 0 0 0", "cpu1 105 0 5x 9000 10 0 0 0 0 0",
                            "cpu2 105 0 50", "cpu3 105 0 -50 9000 10 0 0 0 0 0"}),
                 {0, 1, 2, 3},
                 1},
        BusyCase{"only_malformed_lines_tell_nothing",
                 proc_stat({"cpu1 100 0 50 9000 10 0 0 0 0 0"}),
                 proc_stat({"cpu1 105 0 50 9000 10 0 0 0 0 x"}),
                 {1},
                 std::nullopt},
        BusyCase{"no_time_passed_tells_nothing", kBefore, kBefore, {0, 1}, std::nullopt},
        BusyCase{"empty_readings_tell_nothing", "", "", {0}, std::nullopt},
        BusyCase{"empty_mask_tells_nothing", kBefore, kAfter, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

// Two threads spinning beside the caller, on the CPUs it may use, keep two
// of them busy (one, when it may use one).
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
  EXPECT_GE(*busy, std::min(2u, usable_cpu_count()));
}

}  // namespace
}  // namespace ardimon
