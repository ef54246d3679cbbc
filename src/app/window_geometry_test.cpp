#include "app/window_geometry.h"

#include <gtest/gtest.h>

#include "base/test_files.h"

namespace ardimon {
namespace {

using testing::TempDir;
using testing::write_file;

// A 1366 × 768 screen with a 32-pixel panel at the top.
constexpr WindowRect kLaptop{0, 32, 1366, 736};

TEST(WindowGeometry, TheWindowFitsTheWorkArea) {
  struct Case {
    const char* name;
    std::optional<WindowRect> saved;
    WindowRect work_area;
    WindowRect expected;
  };
  for (const Case& c : {
           Case{"first start on a large screen: the default size, centred",
                std::nullopt,
                {0, 0, 1920, 1080},
                {460, 140, 1000, 800}},
           Case{"first start on a laptop: no taller than the work area",
                std::nullopt,
                kLaptop,
                {183, 32, 1000, 736}},
           Case{"the saved place and size where they fit",
                WindowRect{100, 60, 900, 600},
                kLaptop,
                {100, 60, 900, 600}},
           Case{"saved on a bigger screen: shrunk and moved inside",
                WindowRect{800, 400, 1800, 1000},
                kLaptop,
                {0, 32, 1366, 736}},
           Case{"hanging over the right and bottom edges: moved back",
                WindowRect{1000, 600, 800, 500},
                kLaptop,
                {566, 268, 800, 500}},
           Case{"left of the screen and under the panel: moved in",
                WindowRect{-300, 0, 800, 500},
                kLaptop,
                {0, 32, 800, 500}},
           Case{"a second screen to the right keeps its place",
                WindowRect{2000, 100, 800, 600},
                {1920, 0, 1280, 1024},
                {2000, 100, 800, 600}},
           Case{"smaller than the minimum: grown to it",
                WindowRect{10, 40, 200, 100},
                kLaptop,
                {10, 40, kWindowMinimum.width, kWindowMinimum.height}},
           Case{"a work area smaller than the minimum: all of it",
                WindowRect{0, 0, 1000, 800},
                {0, 0, 400, 300},
                {0, 0, 400, 300}},
       }) {
    EXPECT_EQ(fit_window(c.saved, c.work_area), c.expected) << c.name;
  }
  EXPECT_EQ(window_minimum(kLaptop).width, kWindowMinimum.width);
  EXPECT_EQ(window_minimum({0, 0, 400, 300}).height, 300);
}

TEST(WindowGeometry, TheRectangleIsSavedAndReadBackAndDamageReadsAsNothing) {
  TempDir dir;
  const auto file = dir.path() / "window.json";
  EXPECT_EQ(read_window_rect(file), std::nullopt) << "no file yet";
  const WindowRect rect{-20, 40, 900, 640};
  ASSERT_TRUE(write_window_rect(file, rect).has_value());
  EXPECT_EQ(read_window_rect(file), rect);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "window.json.part"));
  for (const char* damaged :
       {"", "{", "[]", R"({"x":1,"y":2,"width":3})", R"({"x":1,"y":2,"width":0,"height":5})",
        R"({"x":1,"y":2,"width":300,"height":-5})", R"({"x":1.5,"y":2,"width":300,"height":200})",
        R"({"x":"1","y":2,"width":300,"height":200})",
        R"({"x":1,"y":2,"width":300,"height":99999999999})"}) {
    write_file(file, damaged);
    EXPECT_EQ(read_window_rect(file), std::nullopt) << damaged;
  }
}

}  // namespace
}  // namespace ardimon
