// Registers the backend environment for the inference test binary; the
// GoogleTest main that runs the tests comes from gtest_main.
#include "inference/test_models.h"

namespace {

const ::testing::Environment* const backend_environment =
    ::testing::AddGlobalTestEnvironment(new ardimon::testing_support::BackendEnvironment);

}  // namespace
