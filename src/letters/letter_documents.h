// Letters saved as files in the `documents` folder of the data directory:
// what make_document does. A refusal (unknown template or format, a missing
// or unwritable value) is a Russian sentence and leaves no file behind.
//
// Thread contract: safe from any thread; two calls never write the same
// file (each new file is created exclusively under a free name).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace ardimon {

inline constexpr std::string_view kLettersFolder = "documents";

// Fills the template `template_id` with `fields` (and the profile), writes
// it as `format` ("docx" or "pdf") to a new file named after the template
// and today's date, and gives that file's full path.
std::expected<std::filesystem::path, std::string> make_letter_document(const Env& env,
                                                                       std::string_view template_id,
                                                                       const nlohmann::json& fields,
                                                                       std::string_view format);

}  // namespace ardimon
