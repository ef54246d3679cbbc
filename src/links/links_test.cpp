#include "links/links.h"

#include <gtest/gtest.h>

#include <vector>

namespace ardimon {
namespace {

constexpr std::string_view kHost = "ardimon.example";

struct LinkCase {
  const char* label;
  std::string url;
  bool site;
  bool external;
};

class LinkRules : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkRules, SiteRule) { EXPECT_EQ(is_site_link(GetParam().url, kHost), GetParam().site); }
TEST_P(LinkRules, ExternalRule) {
  EXPECT_EQ(is_external_link(GetParam().url), GetParam().external);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkRules,
    testing::Values(
        LinkCase{"site_root", "https://ardimon.example/", true, true},
        LinkCase{"site_line_feed", "https://ardimon.example/a\nb", false, false},
        LinkCase{"site_carriage_return", "https://ardimon.example/\r", false, false},
        LinkCase{"site_tab", "https://www.ardimon.example/\tx", false, false},
        LinkCase{"site_space", "https://ardimon.example/a b", false, false},
        LinkCase{"mailto_nul", std::string("mailto:a\0b", 10), false, false},
        LinkCase{"mailto_escape", "mailto:a\x1b[2J", false, false},
        LinkCase{"external_delete", "https://example.org/\x7f", false, false},
        LinkCase{"external_unit_separator", "http://example.org/\x1f", false, false},
        LinkCase{"external_trailing_line_feed", "https://example.org/\n", false, false},
        LinkCase{"external_cyrillic_path", "https://example.org/\xd0\xb0", false, true},
        LinkCase{"site_page", "https://ardimon.example/help?q=1#a", true, true},
        LinkCase{"site_www", "https://www.ardimon.example/about", true, true},
        LinkCase{"mailto_alone", "mailto:", true, true},
        LinkCase{"mailto_address", "mailto:help@ardimon.example", true, true},
        LinkCase{"site_no_slash", "https://ardimon.example", false, true},
        LinkCase{"site_www_no_slash", "https://www.ardimon.example", false, true},
        LinkCase{"site_http", "http://ardimon.example/", false, true},
        LinkCase{"site_capital_host", "https://ARDIMON.EXAMPLE/", false, true},
        LinkCase{"site_capital_scheme", "HTTPS://ardimon.example/", false, true},
        LinkCase{"mailto_capital", "MAILTO:a@b.c", false, true},
        LinkCase{"host_prefix_only", "https://ardimon.example.evil.com/", false, true},
        LinkCase{"host_with_port", "https://ardimon.example:8443/", false, true},
        LinkCase{"host_with_userinfo", "https://ardimon.example@evil.com/", false, true},
        LinkCase{"other_site", "https://example.org/", false, true},
        LinkCase{"other_subdomain", "https://docs.ardimon.example/", false, true},
        LinkCase{"mixed_case_external", "HtTpS://Example.ORG/Path", false, true},
        LinkCase{"leading_space", " https://ardimon.example/", false, false},
        LinkCase{"leading_dash", "-https://ardimon.example/", false, false},
        LinkCase{"leading_control", "\x01https://ardimon.example/", false, false},
        LinkCase{"control_inside", "https://ardimon.example/\n\x07", false, false},
        LinkCase{"file", "file:///etc/passwd", false, false},
        LinkCase{"javascript", "javascript:alert(1)", false, false},
        LinkCase{"javascript_capital", "JAVASCRIPT:alert(1)", false, false},
        LinkCase{"ftp", "ftp://ardimon.example/", false, false},
        LinkCase{"scheme_without_slashes", "https:ardimon.example/", false, false},
        LinkCase{"https_short", "https:/", false, false},
        LinkCase{"http_alone", "http://", false, true}, LinkCase{"empty", "", false, false},
        LinkCase{"relative", "/help", false, false}, LinkCase{"mailt", "mailt", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LinkRules, UsesTheGivenSiteHost) {
  EXPECT_TRUE(is_site_link("https://other.host/x", "other.host"));
  EXPECT_FALSE(is_site_link("https://ardimon.example/x", "other.host"));
}

// Records what would have been started instead of starting it.
struct RecordingSpawner final : ProcessSpawner {
  std::vector<std::pair<std::string, std::string>> started;
  std::expected<void, std::string> spawn_detached(const std::string& program,
                                                  const std::string& argument) override {
    started.emplace_back(program, argument);
    return {};
  }
};

TEST(OpenUrl, AllowedLinkGoesToTheOpenerUnchanged) {
  RecordingSpawner spawner;
  FixedEnv env;
  env.opener = "the-opener";
  ASSERT_TRUE(open_url(spawner, env, kHost, "mailto:").has_value());
  ASSERT_TRUE(open_external_url(spawner, env, "HTTPS://EXAMPLE.ORG/A%20b").has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"the-opener", "mailto:"}, {"the-opener", "HTTPS://EXAMPLE.ORG/A%20b"}};
  EXPECT_EQ(spawner.started, expected);
}

TEST(OpenUrl, RefusedLinkStartsNothing) {
  RecordingSpawner spawner;
  FixedEnv env;
  EXPECT_EQ(open_url(spawner, env, kHost, "http://ardimon.example/").error(), "URL не разрешён");
  EXPECT_EQ(open_url(spawner, env, kHost, "https://ardimon.example").error(), "URL не разрешён");
  EXPECT_EQ(open_external_url(spawner, env, "javascript:alert(1)").error(), "URL не разрешён");
  EXPECT_EQ(open_external_url(spawner, env, "").error(), "URL не разрешён");
  EXPECT_TRUE(spawner.started.empty());
}

struct FailingSpawner final : ProcessSpawner {
  std::expected<void, std::string> spawn_detached(const std::string&, const std::string&) override {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  }
};

TEST(OpenUrl, SpawnFailureIsTheOpeningFailureForBothCommands) {
  FailingSpawner spawner;
  FixedEnv env;
  EXPECT_EQ(open_url(spawner, env, kHost, "mailto:a@b.c").error(),
            "open_url: Permission denied (os error 13)");
  EXPECT_EQ(open_external_url(spawner, env, "http://x/").error(),
            "open_url: Permission denied (os error 13)");
}

}  // namespace
}  // namespace ardimon
