#include "models/part_file.h"

#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "models/test_support.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOldMarker = R"({"tier":"small","file":"old.gguf","hash":"aa"})";
constexpr const char* kNewMarker = R"({"tier":"small","file":"new.gguf","hash":"bb"})";

struct Folder {
  Folder() {
    fs::create_directories(models());
    env.data = data.path();
  }
  fs::path models() const { return data.path() / "models"; }
  fs::path at(const char* name) const { return models() / name; }
  testing::TempDir data;
  FixedEnv env;
};

// What a crash may leave in the models folder, and what start-up makes of
// it: the old pair or the new pair, never a mix, and no leftovers.
TEST(FinishInterruptedInstalls, LeavesTheOldPairOrTheNewPairAndNoLeftovers) {
  struct Case {
    const char* label;
    bool part;           // model-s.gguf.part was still there
    bool next;           // model-s.source.next was written
    bool tmp;            // model-s.source.tmp of a marker write
    const char* marker;  // model-s.source afterwards
  };
  const Case cases[] = {
      {"killed while copying", true, false, false, kOldMarker},
      {"killed after the new marker, before the model's rename", true, true, false, kOldMarker},
      {"killed after the model's rename", false, true, false, kNewMarker},
      {"killed while a marker was rewritten", false, false, true, kOldMarker},
      {"nothing left over", false, false, false, kOldMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Folder f;
    testing::write_file(f.at("model-s.gguf"), "model");
    testing::write_file(f.at("model-s.source"), kOldMarker);
    if (c.part) testing::write_file(f.at("model-s.gguf.part"), "half a model");
    if (c.next) testing::write_file(f.at("model-s.source.next"), kNewMarker);
    if (c.tmp) testing::write_file(f.at("model-s.source.tmp"), "{\"ti");
    testing::write_file(f.at("embed.gguf.part"), "half an embedding model");
    testing::write_file(f.at("model-m.gguf.part"), "half a medium model");

    finish_interrupted_installs(f.env);

    EXPECT_EQ(testing::read_file(f.at("model-s.source")), c.marker);
    EXPECT_EQ(testing::read_file(f.at("model-s.gguf")), "model");
    for (const char* leftover : {"model-s.gguf.part", "model-s.source.next", "model-s.source.tmp",
                                 "embed.gguf.part", "model-m.gguf.part", "model-m.source"}) {
      EXPECT_FALSE(fs::exists(f.at(leftover))) << leftover;
    }
  }
}

TEST(InstallPart, MovesTheModelAndItsMarkerOrNeither) {
  Folder f;
  testing::write_file(f.at("model-s.gguf"), "old model");
  testing::write_file(f.at("model-s.source"), kOldMarker);
  const MarkerWrite marker{f.at("model-s.source"), kNewMarker};

  auto missing = install_part(f.at("model-s.gguf.part"), f.at("model-s.gguf"), marker);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("rename(")) << missing.error();
  EXPECT_EQ(testing::read_file(f.at("model-s.gguf")), "old model");
  EXPECT_EQ(testing::read_file(f.at("model-s.source")), kOldMarker);
  EXPECT_FALSE(fs::exists(f.at("model-s.source.next")));

  testing::write_file(f.at("model-s.gguf.part"), "new model");
  auto installed = install_part(f.at("model-s.gguf.part"), f.at("model-s.gguf"), marker);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(testing::read_file(f.at("model-s.gguf")), "new model");
  EXPECT_EQ(testing::read_file(f.at("model-s.source")), kNewMarker);
  EXPECT_FALSE(fs::exists(f.at("model-s.gguf.part")));
  EXPECT_FALSE(fs::exists(f.at("model-s.source.next")));
}

}  // namespace
}  // namespace ardimon
