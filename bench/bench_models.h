// The models the benchmarks run on (the generated fixtures of the build) and
// llama.cpp's logging kept out of the figures.
//
// Thread contract: call quiet_llama_log() before any model is loaded, from
// the main thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <llama.h>

namespace ardimon::bench {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(ARDIMON_FIXTURE_DIR) / name;
}

// Errors still show.
inline void quiet_llama_log() {
  llama_log_set(
      [](ggml_log_level level, const char* text, void*) {
        if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
      },
      nullptr);
}

}  // namespace ardimon::bench
