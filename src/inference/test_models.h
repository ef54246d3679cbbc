// Test support for the inference tests: the generated fixture models, the
// once-per-process backend initialisation (a GoogleTest global environment)
// and one shared chat model loaded for the whole test binary.
//
// Thread contract: shared_chat_model() is loaded on first use from the test
// thread; the model is then only read.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <llama.h>

#include "inference/runtime.h"

namespace ardimon::testing_support {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(ARDIMON_FIXTURE_DIR) / name;
}

// Keeps llama.cpp's own logging out of the test output; errors still show.
inline void quiet_llama_log() {
  llama_log_set(
      [](ggml_log_level level, const char* text, void*) {
        if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
      },
      nullptr);
}

class BackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    quiet_llama_log();
    auto started = init_backend();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
};

// The tiny chat model, loaded once. It is never freed: like the app's model
// it lives until the process ends, past llama.cpp's own statics.
inline llama_model* shared_chat_model() {
  static llama_model* model = [] {
    auto loaded = load_model_file(fixture("tiny-chat.gguf"));
    return loaded ? loaded->release() : nullptr;
  }();
  return model;
}

}  // namespace ardimon::testing_support
