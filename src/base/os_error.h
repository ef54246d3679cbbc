// Texts for operating-system failures, in the one shape every failure text
// of the program uses: the system's description, then " (os error N)".
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <string>
#include <system_error>

namespace ardimon {

// strerror-style description of `errnum` followed by " (os error errnum)".
std::string os_error_text(int errnum);

// Same for a std::error_code from the system category (std::filesystem).
std::string os_error_text(const std::error_code& ec);

}  // namespace ardimon
