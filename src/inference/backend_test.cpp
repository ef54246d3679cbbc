// Runs in its own process: the backend starts uninitialised here.
#include <gtest/gtest.h>

#include "inference/runtime.h"
#include "inference/test_models.h"

namespace ardimon {
namespace {

TEST(BackendLifecycle, LoadsNeedTheBackendAndItStartsOnce) {
  testing_support::quiet_llama_log();
  const auto chat = testing_support::fixture("tiny-chat.gguf");
  ASSERT_FALSE(backend_initialized());
  auto gpu_then_cpu = load_model_file(chat);
  ASSERT_FALSE(gpu_then_cpu.has_value());
  EXPECT_EQ(gpu_then_cpu.error(), "llama backend not initialized");
  auto cpu_only = load_model_file_cpu_only(chat);
  ASSERT_FALSE(cpu_only.has_value());
  EXPECT_EQ(cpu_only.error(), "llama backend not initialized");

  auto first = init_backend();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(backend_initialized());

  auto second = init_backend();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "BackendAlreadyInitialized");
  EXPECT_TRUE(backend_initialized());

  auto loaded = load_model_file(chat);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

}  // namespace
}  // namespace ardimon
