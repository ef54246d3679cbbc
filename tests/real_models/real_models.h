// The real models the tests measure with: the paths scripts/models printed
// ("<role>: <path>" lines), written beside the build by scripts/test.
//
// Thread contract: read-only after the first call; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "devserver_harness.h"

namespace ardimon::real {

// The file of `role` ("small", "embed", "draft", "medium"); fails the
// calling test when the list or the file is missing.
std::filesystem::path model_path(const std::string& role);

// Places the real small model as the small tier's file in `home`, the way a
// finished download leaves it; false (and a failed test) when it is missing.
bool install_small_model(const e2e::TempHome& home);

// Polls the server's model status until it is ready; false after `limit`.
bool wait_ready(e2e::DevServer& server, std::chrono::seconds limit);

}  // namespace ardimon::real
