// Env: the platform facts the backend asks of the machine, behind one small
// interface so tests can play any machine (a 16 GiB or an 8 GiB one, a failed
// memory query, a data directory in a temporary folder).
//
// Thread contract: implementations are immutable after construction and safe
// to call from any thread at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/calendar.h"

namespace ardimon {

class Env {
 public:
  virtual ~Env() = default;

  // Per-user local application data directory for the build's identifier.
  // The directory need not exist yet. Failure: the reason it cannot be found.
  virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;

  // Read-only resource directory shipped with the application, if any.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Directory holding the running executable, if it can be determined.
  virtual std::optional<std::filesystem::path> executable_dir() const = 0;

  // Folder of llama.cpp's loadable backends shipped with the application
  // (one CPU backend per instruction-set level), or nothing when the build
  // links its backends into the program.
  virtual std::optional<std::filesystem::path> backend_dir() const = 0;

  // Installed physical memory in bytes, or nothing when the query fails.
  virtual std::optional<std::uint64_t> installed_memory_bytes() const = 0;

  // Name of the program that hands a link to the desktop's default handler
  // ("xdg-open" on Linux, "open" on macOS).
  virtual std::string open_program() const = 0;

  // Today's date, which decides whether reference sections may be out of
  // date and which the assistant is told; tests fix it.
  virtual CalendarDate today() const { return local_today(); }
  // Whether a GPU takes a model's layers (Metal on a Mac). Without one the
  // model decodes on the CPU, several times slower.
  virtual bool gpu_takes_layers() const = 0;
};

// Cores this process may run on (its CPU affinity where the platform has
// one), at least 1.
unsigned usable_cpu_count();

// Physical cores among those this process may run on, at least 1: the
// hyper-threads of one core count once, and on macOS only the performance
// cores count. llama.cpp decodes fastest with one thread per such core; a
// second thread on a core's other hyper-thread shares its vector units.
unsigned physical_core_count();

// CPUs of this process's affinity that other work keeps busy right now:
// those that spent most of a short window (50 ms, which the call waits)
// working or, in a virtual machine, taken by the host for its other guests.
// Work on CPUs this process may not use does not count. Nothing where the
// platform does not tell. May be called from any thread.
std::optional<unsigned> busy_cpu_count();

#if defined(__linux__)
// The distinct (package, core) pairs that `cpus` name in a sysfs CPU tree
// laid out as <cpu_root>/cpuN/topology/{physical_package_id,core_id}, or
// nothing when a CPU's topology cannot be read.
std::optional<unsigned> count_physical_cores(const std::filesystem::path& cpu_root,
                                             const std::vector<unsigned>& cpus);

// The CPUs among `cpus` that were busy between two readings of /proc/stat:
// those whose "cpuN user nice system idle iowait irq softirq steal ..." line
// shows more than half of the time between them outside idle and iowait
// (steal counts as busy). A CPU without a well-formed line in both readings
// (offline, or cut off) is not counted; nothing when none of `cpus` has one.
std::optional<unsigned> busy_cpus_between(std::string_view before, std::string_view after,
                                          const std::vector<unsigned>& cpus);
#endif

// The real machine, for the build's application identifier;
// `gpu_takes_layers` is what the inference runtime found.
std::unique_ptr<Env> make_system_env(bool gpu_takes_layers);

// An Env whose every answer is given up front; for tests and tools.
struct FixedEnv final : Env {
  std::expected<std::filesystem::path, std::string> data{std::unexpected(std::string("unset"))};
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> backends;
  std::optional<std::uint64_t> memory;
  std::string opener = "xdg-open";
  std::optional<CalendarDate> date;  // the clock's when unset
  bool gpu = true;                   // a Mac's GPU, unless a test plays a computer without one

  std::expected<std::filesystem::path, std::string> data_dir() const override { return data; }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::optional<std::filesystem::path> executable_dir() const override { return executable; }
  std::optional<std::filesystem::path> backend_dir() const override { return backends; }
  std::optional<std::uint64_t> installed_memory_bytes() const override { return memory; }
  std::string open_program() const override { return opener; }
  CalendarDate today() const override { return date ? *date : local_today(); }
  bool gpu_takes_layers() const override { return gpu; }
};

}  // namespace ardimon
