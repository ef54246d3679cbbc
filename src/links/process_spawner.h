// ProcessSpawner: starts a program as a detached child process with one
// argument, without a shell, so the argument is never interpreted.
//
// Thread contract: spawn_detached may be called from any thread. The child
// inherits the caller's standard input, output and error; nobody waits for
// it or reads its exit status.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ardimon {

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Success as soon as the child has started; otherwise the reason, as
  // os_error_text of the error number.
  virtual std::expected<void, std::string> spawn_detached(const std::string& program,
                                                          const std::string& argument) = 0;
};

// The real one: posix_spawnp with argv {program, argument}, the program
// looked up in PATH. Each child is reaped in the background when it ends, so
// none is left behind as a zombie.
std::unique_ptr<ProcessSpawner> make_posix_spawner();

}  // namespace ardimon
