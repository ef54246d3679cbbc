#include "links/process_spawner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/os_error.h"

extern char** environ;

namespace ardimon {
namespace {

// Collects the child's exit status once it ends. The caller keeps no handle
// to the child, so someone else must, or it stays a zombie until we exit.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs; it is reaped at our exit.
  }
}

// The one owner of a posix_spawnattr_t.
class SpawnAttributes {
 public:
  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (initialised_) ::posix_spawnattr_destroy(&attributes_);
  }
  int init() {
    const int error = ::posix_spawnattr_init(&attributes_);
    initialised_ = error == 0;
    return error;
  }
  posix_spawnattr_t& get() { return attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool initialised_ = false;
};

// The caller may run with signals blocked (the development server blocks
// SIGINT and SIGTERM in every thread so one thread can wait for them); a
// child would inherit that mask and could not be stopped by them.
std::expected<std::unique_ptr<SpawnAttributes>, int> unblocked_attributes() {
  auto attributes = std::make_unique<SpawnAttributes>();
  if (const int error = attributes->init(); error != 0) return std::unexpected(error);
  sigset_t none;
  sigemptyset(&none);
  if (const int error = ::posix_spawnattr_setsigmask(&attributes->get(), &none); error != 0) {
    return std::unexpected(error);
  }
  if (const int error = ::posix_spawnattr_setflags(&attributes->get(), POSIX_SPAWN_SETSIGMASK);
      error != 0) {
    return std::unexpected(error);
  }
  return attributes;
}

class PosixSpawner final : public ProcessSpawner {
 public:
  std::expected<void, std::string> spawn_detached(const std::string& program,
                                                  const std::string& argument) override {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                    nullptr};
    auto attributes = unblocked_attributes();
    if (!attributes) return std::unexpected(os_error_text(attributes.error()));
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), nullptr, &(*attributes)->get(), argv, environ);
    if (error != 0) return std::unexpected(os_error_text(error));
    reap_in_background(pid);
    return {};
  }
};

}  // namespace

std::unique_ptr<ProcessSpawner> make_posix_spawner() { return std::make_unique<PosixSpawner>(); }

}  // namespace ardimon
