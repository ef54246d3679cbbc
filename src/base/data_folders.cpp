#include "base/data_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOutsideFolderMode = 0777;

bool is_existing_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that treats an existing directory as success. Returns 0 or errno.
int make_directory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  const int error = errno;
  return is_existing_directory(path) ? 0 : error;
}

// Creates `path` and its missing parents: those at or below `private_root`
// with kDataFolderMode, those above it with kOutsideFolderMode. Returns 0
// or errno.
int make_directories(const fs::path& path, const fs::path& private_root) {
  if (path.empty() || is_existing_directory(path)) return 0;
  const bool inside = !fs::path(path).lexically_relative(private_root).string().starts_with("..");
  const mode_t mode = inside ? kDataFolderMode : kOutsideFolderMode;
  int error = make_directory(path, mode);
  if (error != ENOENT) return error;
  const fs::path parent = path.parent_path();
  if (parent == path) return error;
  if (error = make_directories(parent, private_root); error != 0) return error;
  return make_directory(path, mode);
}

std::unexpected<std::string> failure(const fs::path& dir, int error) {
  return std::unexpected("create_dir_all(" + dir.string() + "): " + os_error_text(error));
}

}  // namespace

std::expected<fs::path, std::string> create_data_folder(const fs::path& data_dir,
                                                        const fs::path& relative) {
  const fs::path folder = relative.empty() ? data_dir : data_dir / relative;
  if (const int error = make_directories(folder, data_dir); error != 0) {
    return failure(folder, error);
  }
  return folder;
}

std::expected<void, std::string> secure_data_directory(const fs::path& data_dir) {
  if (auto made = create_data_folder(data_dir); !made) return std::unexpected(made.error());
  struct stat info {};
  if (::stat(data_dir.c_str(), &info) != 0) return failure(data_dir, errno);
  const mode_t bits = info.st_mode & 07777;
  if (info.st_uid != ::geteuid() || (bits & 077) == 0) return {};
  if (::chmod(data_dir.c_str(), bits & ~mode_t{077}) != 0) return failure(data_dir, errno);
  return {};
}

}  // namespace ardimon
