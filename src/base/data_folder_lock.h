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
};

// Takes the lock without waiting. The folder must exist.
std::expected<DataFolderLock, DataFolderLockFailure> take_data_folder_lock(
    const std::filesystem::path& data_dir);

}  // namespace ardimon
