#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/data_folder_lock.h"
#include "base/os_error.h"

namespace ardimon {

std::expected<DataFolderLock, DataFolderLockFailure> take_data_folder_lock(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataFolderLockFile;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    const int error = errno;
    return std::unexpected(
        DataFolderLockFailure{false, "open(" + path.string() + "): " + os_error_text(error)});
  }
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    return std::unexpected(DataFolderLockFailure{
        error == EWOULDBLOCK, "flock(" + path.string() + "): " + os_error_text(error)});
  }
  return DataFolderLock(std::move(fd));
}

}  // namespace ardimon
