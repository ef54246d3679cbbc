// The real models the tests measure with: the paths scripts/models printed
// ("<role>: <path>" lines), written beside the build by scripts/test.
//
// Thread contract: read-only after the first call; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace ardimon::real {

// The file of `role` ("small", "embed", "draft", "medium"); fails the
// calling test when the list or the file is missing.
std::filesystem::path model_path(const std::string& role);

}  // namespace ardimon::real
