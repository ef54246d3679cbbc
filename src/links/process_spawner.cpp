#include "links/process_spawner.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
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

class PosixSpawner final : public ProcessSpawner {
 public:
  std::expected<void, std::string> spawn_detached(const std::string& program,
                                                  const std::string& argument) override {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) return std::unexpected(os_error_text(error));
    reap_in_background(pid);
    return {};
  }
};

}  // namespace

std::unique_ptr<ProcessSpawner> make_posix_spawner() { return std::make_unique<PosixSpawner>(); }

}  // namespace ardimon
