// Installing a model file the user already has: the file is checked to be a
// GGUF model, copied into the current tier's place through a ".part" file
// (progress published as downloading statuses, SHA-256 taken while copying),
// recorded in the tier's marker and loaded in place of the previous model.
//
// Thread contract: import_model_file blocks (it copies gigabytes and waits
// for the model lock); run it on a worker thread, as the async variant does.
// A failed import leaves the installed file, its marker and the loaded model
// as they were, and publishes the status that was shown before.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "models/model_lifecycle.h"

namespace ardimon {

inline constexpr const char* kNotGgufText = "Это не файл модели GGUF";

std::expected<void, std::string> import_model_file(ModelServices& services,
                                                   const std::filesystem::path& source);

// import_model_file on the worker pool; `reply` gets its outcome there.
void import_model_file_async(ModelServices& services, std::filesystem::path source,
                             CommandReply reply);

}  // namespace ardimon
