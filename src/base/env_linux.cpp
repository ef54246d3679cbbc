// Linux answers for Env: XDG base directories, /proc/self/exe, sysinfo and
// the sysfs CPU topology.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/build_config.h"
#include "base/env.h"

namespace ardimon {
namespace {

class LinuxEnv final : public Env {
 public:
  explicit LinuxEnv(bool gpu_takes_layers) : gpu_takes_layers_(gpu_takes_layers) {}

  std::expected<std::filesystem::path, std::string> data_dir() const override {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
      return std::filesystem::path(xdg) / kAppIdentifier;
    }
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0') {
      return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
    }
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }

  // Installed layout: <prefix>/bin/ardimon and <prefix>/share/ardimon.
  std::optional<std::filesystem::path> resource_dir() const override {
    auto exe = executable_dir();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "share" / "ardimon";
  }

  // Installed layout: <prefix>/lib/ardimon beside <prefix>/bin; a build
  // tree copies the backends into the same place relative to bin/.
  std::optional<std::filesystem::path> backend_dir() const override {
    if (!kLoadableBackends) return std::nullopt;
    auto exe = executable_dir();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "lib" / "ardimon";
  }

  std::optional<std::filesystem::path> executable_dir() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
  }

  std::optional<std::uint64_t> installed_memory_bytes() const override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  }

  std::string open_program() const override { return "xdg-open"; }

  bool gpu_takes_layers() const override { return gpu_takes_layers_; }

 private:
  bool gpu_takes_layers_;
};

}  // namespace

namespace {

// The CPUs of this process's affinity, or nothing when it cannot be read.
std::optional<std::vector<unsigned>> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<unsigned> cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

std::optional<long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// The first line of /proc/stat: the whole machine's CPU time so far.
std::string machine_cpu_times() {
  std::ifstream stat("/proc/stat");
  std::string line;
  std::getline(stat, line);
  return line;
}

// The line's total ticks and the stolen ones, or nothing when it has no steal
// field (kernels before 2.6.11).
std::optional<std::pair<double, double>> total_and_stolen(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  double total = 0;
  double stolen = 0;
  int field = 0;
  for (double ticks = 0; in >> ticks; ++field) {
    // guest and guest_nice (fields 8 and 9) are already inside user and nice.
    if (field < 8) total += ticks;
    if (field == 7) stolen = ticks;
  }
  if (field < 8) return std::nullopt;
  return std::pair{total, stolen};
}

}  // namespace

unsigned stolen_cpus(std::string_view before, std::string_view after, unsigned cpus) {
  const auto first = total_and_stolen(before);
  const auto last = total_and_stolen(after);
  if (!first || !last) return 0;
  const double total = last->first - first->first;
  const double stolen = last->second - first->second;
  if (total <= 0 || stolen <= 0) return 0;
  return static_cast<unsigned>(std::lround(std::min(stolen / total, 1.0) * cpus));
}

namespace {

// The host's steal since a reading at least a second of machine time before
// (since boot at first). Decode threads are counted for every question, moments
// apart at times, and 10 ms ticks need a window longer than any wait a
// question could afford; the window is kept between calls instead.
unsigned recent_stolen_cpus() {
  static std::mutex mutex;
  static std::string window_start = "cpu  0 0 0 0 0 0 0 0";
  const std::lock_guard lock(mutex);
  const std::string now = machine_cpu_times();
  const unsigned stolen = stolen_cpus(window_start, now, usable_cpu_count());
  const auto start = total_and_stolen(window_start);
  const auto end = total_and_stolen(now);
  const double second = 100.0 * usable_cpu_count();
  if (start && end && end->first - start->first >= second) window_start = now;
  return stolen;
}

}  // namespace

std::optional<unsigned> busy_cpu_count() {
  std::optional<long> least;
  for (int sample = 0; sample < 5; ++sample) {
    if (sample > 0) usleep(1000);
    std::ifstream stat("/proc/stat");
    std::optional<long> running;
    for (std::string line; std::getline(stat, line);) {
      if (line.rfind("procs_running ", 0) == 0) running = std::atol(line.c_str() + 14);
    }
    if (!running) return std::nullopt;
    least = std::min(least.value_or(*running), *running);
  }
  return static_cast<unsigned>(std::max(0L, *least - 1)) + recent_stolen_cpus();
}

unsigned usable_cpu_count() {
  if (auto cpus = affinity_cpus()) return static_cast<unsigned>(cpus->size());
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::optional<unsigned> count_physical_cores(const std::filesystem::path& cpu_root,
                                             const std::vector<unsigned>& cpus) {
  std::set<std::pair<long, long>> cores;
  for (unsigned cpu : cpus) {
    const auto topology = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    auto package = read_number(topology / "physical_package_id");
    auto core = read_number(topology / "core_id");
    if (!package || !core) return std::nullopt;
    cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

unsigned physical_core_count() {
  auto cpus = affinity_cpus();
  if (!cpus) return usable_cpu_count();
  return count_physical_cores("/sys/devices/system/cpu", *cpus).value_or(usable_cpu_count());
}

std::unique_ptr<Env> make_system_env(bool gpu_takes_layers) {
  return std::make_unique<LinuxEnv>(gpu_takes_layers);
}

}  // namespace ardimon
