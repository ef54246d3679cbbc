#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/data_folder_lock.h"
#include "base/os_error.h"

namespace ardimon {

std::expected<DataFolderLock, DataFolderLockFailure> take_data_folder_lock(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataFolderLockFile;
  // O_NOFOLLOW: a link would lock whatever it points at, or create a file
  // somewhere else, instead of this folder's own lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    const int error = errno;
    return std::unexpected(DataFolderLockFailure{
        false, "open(" + path.string() + "): " + os_error_text(error), data_dir});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return std::unexpected(DataFolderLockFailure{
        false, "fstat(" + path.string() + "): " + os_error_text(error), data_dir});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        DataFolderLockFailure{false, path.string() + " is not a regular file", data_dir});
  }
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    return std::unexpected(DataFolderLockFailure{
        error == EWOULDBLOCK, "flock(" + path.string() + "): " + os_error_text(error), data_dir});
  }
  return DataFolderLock(std::move(fd));
}

std::string data_folder_lock_text(const DataFolderLockFailure& failure) {
  if (failure.held_by_another_copy) {
    return "Ардимон уже открыт в другом окне. Перейдите к нему: две копии не могут вести одни и "
           "те же беседы.";
  }
  return "Ардимон не запущен: в папке данных «" + failure.folder.string() +
         "» не удаётся занять файл ardimon.lock, который не даёт двум копиям программы испортить "
         "беседы друг друга. Закройте другие окна Ардимона, проверьте, что ardimon.lock в этой "
         "папке — обычный файл, доступный вам для записи (если это не так, удалите его), и "
         "запустите Ардимон снова.";
}

}  // namespace ardimon
