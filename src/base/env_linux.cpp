// Linux answers for Env: XDG base directories, /proc/self/exe, sysinfo, the
// sysfs CPU topology and /proc/stat's per-CPU times.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// How long busy_cpu_count() watches the CPUs: /proc/stat counts in 10 ms
// ticks, so a busy CPU shows about five of them.
constexpr auto kBusyWindow = std::chrono::milliseconds(50);

struct CpuTicks {
  std::int64_t total = 0;  // every field up to steal; guest time is inside user
  std::int64_t busy = 0;   // the total less idle and iowait
};

// The ticks of a "cpuN ..." line, or nothing when the line is another one,
// has a field that is not a number or lacks the first four.
std::optional<std::pair<unsigned, CpuTicks>> cpu_line_ticks(std::string_view line) {
  // "cpu " is the whole machine's line.
  if (!line.starts_with("cpu") || line.size() < 4 ||
      !std::isdigit(static_cast<unsigned char>(line[3]))) {
    return std::nullopt;
  }
  std::istringstream in{std::string(line.substr(3))};
  unsigned cpu = 0;
  if (!(in >> cpu)) return std::nullopt;
  CpuTicks ticks;
  int field = 0;
  for (std::string word; in >> word; ++field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || value < 0) return std::nullopt;
    if (field >= 8) continue;
    ticks.total += value;
    if (field != 3 && field != 4) ticks.busy += value;
  }
  if (field < 4) return std::nullopt;
  return std::pair{cpu, ticks};
}

std::map<unsigned, CpuTicks> per_cpu_ticks(std::string_view stat) {
  std::map<unsigned, CpuTicks> cpus;
  std::istringstream in{std::string(stat)};
  for (std::string line; std::getline(in, line);) {
    if (auto ticks = cpu_line_ticks(line)) cpus.insert(*ticks);
  }
  return cpus;
}

std::string read_proc_stat() {
  std::ifstream in("/proc/stat");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<unsigned> busy_cpus_between(std::string_view before, std::string_view after,
                                          const std::vector<unsigned>& cpus) {
  const auto first = per_cpu_ticks(before);
  const auto last = per_cpu_ticks(after);
  unsigned read = 0;
  unsigned busy = 0;
  for (unsigned cpu : cpus) {
    const auto start = first.find(cpu);
    const auto end = last.find(cpu);
    if (start == first.end() || end == last.end()) continue;
    const std::int64_t total = end->second.total - start->second.total;
    if (total <= 0) continue;
    ++read;
    // Idle and iowait may step back a little on some kernels, so work may
    // come out above the total; either way it is more than half.
    if (2 * (end->second.busy - start->second.busy) > total) ++busy;
  }
  if (read == 0) return std::nullopt;
  return busy;
}

std::optional<unsigned> busy_cpu_count() {
  const auto cpus = affinity_cpus();
  if (!cpus) return std::nullopt;
  const std::string before = read_proc_stat();
  std::this_thread::sleep_for(kBusyWindow);
  return busy_cpus_between(before, read_proc_stat(), *cpus);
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
