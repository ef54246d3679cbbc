#include "ui/assets.h"

#include <string>

#include <gtest/gtest.h>

namespace ardimon {
namespace {

struct Expected {
  const char* path;
  const char* mime;
};

class BundledFile : public testing::TestWithParam<Expected> {};

TEST_P(BundledFile, IsFoundWithItsTypeAndContent) {
  const UiAsset* asset = find_ui_asset(GetParam().path);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->mime, GetParam().mime);
  EXPECT_GT(asset->bytes.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Ui, BundledFile,
                         testing::Values(Expected{"index.html", "text/html; charset=utf-8"},
                                         Expected{"app.js", "text/javascript; charset=utf-8"},
                                         Expected{"app.css", "text/css; charset=utf-8"},
                                         Expected{"icon.svg", "image/svg+xml"}));

TEST(FindUiAsset, PageLoadsOnlyLocalScriptAndStyleUnderAStrictPolicy) {
  const UiAsset* page = find_ui_asset("index.html");
  ASSERT_NE(page, nullptr);
  const std::string html(page->bytes);
  EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
  EXPECT_NE(html.find("default-src 'self'; script-src 'self'; style-src 'self'"),
            std::string::npos);
  EXPECT_NE(html.find("src=\"app.js\""), std::string::npos);
  EXPECT_NE(html.find("href=\"app.css\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("style=\""), std::string::npos);
}

TEST(FindUiAsset, BytesAreExactIncludingMultiByteText) {
  const UiAsset* page = find_ui_asset("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->bytes.starts_with("<!doctype html>"));
  EXPECT_NE(std::string(page->bytes).find("Ардимон"), std::string::npos);
  EXPECT_NE(page->bytes.back(), '\0');
}

TEST(FindUiAsset, UnknownOrMisspelledPathsAreNotFound) {
  for (const char* path : {"", "/index.html", "index.htm", "INDEX.HTML", "../index.html",
                           "index.html/", "missing.js"}) {
    EXPECT_EQ(find_ui_asset(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace ardimon
