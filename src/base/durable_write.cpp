#include "base/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace ardimon {

int flush_to_disk(int fd) {
#if defined(__APPLE__)
  // Some file systems refuse F_FULLFSYNC, and then fsync is the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void flush_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) flush_to_disk(fd.get());
}

}  // namespace ardimon
