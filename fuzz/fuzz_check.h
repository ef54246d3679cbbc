// Invariant checks for the fuzz harnesses: a broken invariant prints what
// broke and aborts, which libFuzzer records as a crash with its input.
//
// Thread contract: the harnesses are single-threaded; so is this.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ardimon::fuzz {

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace ardimon::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::ardimon::fuzz::invariant_failed(#condition, __FILE__, __LINE__))
