// One running copy per data folder: an exclusive lock on the file
// "ardimon.lock" in the data folder, taken at start-up and held until the
// process ends (the system lets go of it then, also after a crash). Two
// copies on one folder would write the same documents through the same
// temporary files and tear each other's saves.
//
// Thread contract: take_data_folder_lock() is called once, on the main
// thread, before any job writes to the folder; the lock is then only held.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"

namespace ardimon {

inline constexpr const char* kDataFolderLockFile = "ardimon.lock";

// Held for as long as it lives.
class DataFolderLock {
 public:
  explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

struct DataFolderLockFailure {
  // Another running copy holds the lock; otherwise the lock file could not
  // be opened or locked at all.
  bool held_by_another_copy = false;
  std::string detail;
  std::filesystem::path folder;  // the data folder
};

// Takes the lock without waiting. The folder must exist. The lock file must
// be a regular file of its own: a symbolic link (dangling or not), a folder
// or anything else in its place is refused, since a copy that cannot hold
// the lock must not start beside one that does.
std::expected<DataFolderLock, DataFolderLockFailure> take_data_folder_lock(
    const std::filesystem::path& data_dir);

// What the user reads when the lock cannot be taken: another copy is open,
// or the lock file in the folder cannot serve; the folder is named and the
// next step given. The failure's detail goes behind «Подробнее».
std::string data_folder_lock_text(const DataFolderLockFailure& failure);

}  // namespace ardimon
