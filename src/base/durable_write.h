// Making written bytes durable: the one way every file the program keeps
// (documents, downloaded models) is flushed to stable storage before it is
// renamed into place.
//
// Thread contract: pure functions over descriptors the caller owns; safe
// from any thread.
#pragma once

#include <filesystem>

namespace ardimon {

// Forces the file's bytes to stable storage: F_FULLFSYNC on macOS (plain
// fsync there only reaches the drive's cache), fsync elsewhere. Returns 0
// or the errno of the failure.
int flush_to_disk(int fd);

// Makes a rename inside `directory` durable. Best effort: the rename has
// already happened, so a failure here changes nothing a caller could act on.
void flush_directory(const std::filesystem::path& directory);

}  // namespace ardimon
