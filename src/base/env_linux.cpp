// Linux answers for Env: XDG base directories, /proc/self/exe, sysinfo and
// the sysfs CPU topology.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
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
  return static_cast<unsigned>(std::max(0L, *least - 1));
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
