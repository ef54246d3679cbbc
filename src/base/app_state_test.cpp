#include "base/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace ardimon {
namespace {

TEST(ModelStatus, JsonHasStateFirstAndTheVariantKeysInOrder) {
  struct Case {
    ModelStatus status;
    const char* json;
  } cases[] = {
      {ModelStatus::loading(), R"({"state":"loading"})"},
      {ModelStatus::ready(), R"({"state":"ready"})"},
      {ModelStatus::downloading(8388608, 10485760, 80),
       R"({"state":"downloading","downloaded":8388608,"total":10485760,"percent":80})"},
      {ModelStatus::copying_file(4194304, 10485760, 40),
       R"({"state":"downloading","downloaded":4194304,"total":10485760,"percent":40,"copying":true})"},
      {ModelStatus::failed("нет файла"), R"({"state":"failed","error":"нет файла"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json().dump(), c.json);
}

TEST(AppState, BrokenLocksAnswerTheInitialValues) {
  AppState state(nullptr);
  {
    auto guard = state.status.lock();
    **guard = ModelStatus::ready();
  }
  {
    auto guard = state.pending_update.lock();
    **guard = "new.gguf";
  }
  EXPECT_EQ(state.current_status(), ModelStatus::ready());
  EXPECT_EQ(state.current_pending_update(), "new.gguf");

  auto fail_inside = [](auto& guarded) {
    try {
      auto guard = guarded.lock();
      throw std::runtime_error("task failed");
    } catch (const std::exception&) {
    }
  };
  fail_inside(state.status);
  fail_inside(state.pending_update);
  EXPECT_EQ(state.current_status(), ModelStatus::loading());
  EXPECT_EQ(state.current_pending_update(), std::nullopt);
}

TEST(AppState, EmitReachesTheSink) {
  std::vector<std::string> seen;
  AppState state([&](std::string_view name, const nlohmann::ordered_json& payload) {
    seen.push_back(std::string(name) + " " + payload.dump());
  });
  state.emit("generation-token", "при");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "generation-token \"при\"");
}

}  // namespace
}  // namespace ardimon
