// Linux answers for Env: XDG base directories, /proc/self/exe and sysinfo.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "base/build_config.h"
#include "base/env.h"

namespace ardimon {
namespace {

class LinuxEnv final : public Env {
 public:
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
};

}  // namespace

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::unique_ptr<Env> make_system_env() { return std::make_unique<LinuxEnv>(); }

}  // namespace ardimon
