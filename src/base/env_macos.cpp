// macOS answers for Env: ~/Library/Application Support, the bundle's
// Resources folder, _NSGetExecutablePath and sysctl "hw.memsize".
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/env.h"

namespace ardimon {
namespace {

class MacEnv final : public Env {
 public:
  explicit MacEnv(bool gpu_takes_layers) : gpu_takes_layers_(gpu_takes_layers) {}

  std::expected<std::filesystem::path, std::string> data_dir() const override {
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0') return std::unexpected(std::string("HOME is not set"));
    return std::filesystem::path(home) / "Library" / "Application Support" / kAppIdentifier;
  }

  std::optional<std::filesystem::path> resource_dir() const override {
    auto exe = executable_dir();  // <bundle>/Contents/MacOS
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "Resources";
  }

  // A bundle keeps loadable libraries in Contents/Frameworks.
  std::optional<std::filesystem::path> backend_dir() const override {
    if (!kLoadableBackends) return std::nullopt;
    auto exe = executable_dir();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "Frameworks";
  }

  std::optional<std::filesystem::path> executable_dir() const override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    std::filesystem::path exe(buffer.data());
    if (!exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
  }

  std::optional<std::uint64_t> installed_memory_bytes() const override {
    std::uint64_t bytes = 0;
    size_t length = sizeof bytes;
    if (sysctlbyname("hw.memsize", &bytes, &length, nullptr, 0) != 0) return std::nullopt;
    return bytes;
  }

  std::string open_program() const override { return "open"; }

  bool gpu_takes_layers() const override { return gpu_takes_layers_; }

 private:
  bool gpu_takes_layers_;
};

}  // namespace

// The model runs on the GPU there; the CPU threads only feed it.
std::optional<unsigned> busy_cpu_count() { return std::nullopt; }

unsigned usable_cpu_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Apple silicon names its performance cores perflevel0; Intel Macs have one
// level and answer only hw.physicalcpu.
unsigned physical_core_count() {
  for (const char* name : {"hw.perflevel0.physicalcpu", "hw.physicalcpu"}) {
    std::int32_t cores = 0;
    size_t length = sizeof cores;
    if (sysctlbyname(name, &cores, &length, nullptr, 0) == 0 && cores > 0) {
      return std::min(static_cast<unsigned>(cores), usable_cpu_count());
    }
  }
  return usable_cpu_count();
}

std::unique_ptr<Env> make_system_env(bool gpu_takes_layers) {
  return std::make_unique<MacEnv>(gpu_takes_layers);
}

}  // namespace ardimon
