// Folders of the data directory. The data directory holds the user's
// profile and conversations, so it and every folder the program makes in it
// are private to the user. Every folder under the data directory is created
// through create_data_folder; start-up calls secure_data_directory before
// any job runs.
//
// Thread contract: safe from any thread; two calls racing to create the
// same folder both succeed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace ardimon {

// Mode of the data directory and of every folder created inside it.
inline constexpr mode_t kDataFolderMode = 0700;

// Creates `data_dir` joined with `relative` (the data directory itself when
// `relative` is empty) with every missing folder on the way: folders from
// the data directory down get kDataFolderMode, missing folders above it
// 0777 reduced by the creation mask. Existing folders are no failure and
// keep their mode. Gives the full path, or "create_dir_all(" + that path +
// "): " + the system's reason.
std::expected<std::filesystem::path, std::string> create_data_folder(
    const std::filesystem::path& data_dir, const std::filesystem::path& relative = {});

// create_data_folder for the data directory itself, then takes the group
// and other bits off it when it belongs to this user (earlier versions left
// it readable by everyone). Same failure text.
std::expected<void, std::string> secure_data_directory(const std::filesystem::path& data_dir);

}  // namespace ardimon
