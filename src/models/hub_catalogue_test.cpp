#include "models/hub_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace ardimon {
namespace {

constexpr HubRole kRoles[] = {HubRole::small, HubRole::medium, HubRole::embed, HubRole::draft};

TEST(HubCatalogue, EveryEntryIsPinnedAndDistinct) {
  std::set<std::string> files;
  for (HubRole role : kRoles) {
    const HubFile& file = hub_file(role);
    EXPECT_TRUE(well_formed(file)) << hub_role_text(role);
    // Size or digest may come from the listing, but never both.
    EXPECT_TRUE(file.bytes != 0 || !file.sha256.empty()) << hub_role_text(role);
    EXPECT_FALSE(file.licence.empty()) << hub_role_text(role);
    files.insert(file.repo + "/" + file.file);
  }
  EXPECT_EQ(files.size(), std::size(kRoles));
}

TEST(HubCatalogue, AddressesFollowTheHubsLayout) {
  HubFile file{"Org/Model-GGUF", std::string(40, 'a'), "model-q4.gguf", 10, "", "", ""};
  EXPECT_EQ(
      hub_file_url("https://huggingface.co", file),
      "https://huggingface.co/Org/Model-GGUF/resolve/" + std::string(40, 'a') + "/model-q4.gguf");
  EXPECT_EQ(hub_listing_url("https://mirror.example", file),
            "https://mirror.example/api/models/Org/Model-GGUF/tree/" + std::string(40, 'a'));
}

TEST(HubCatalogue, WellFormedRefusesWhatCouldEscapeTheLayout) {
  const HubFile good{"Org/Model", std::string(40, '0'), "model.gguf", 1, "", "", ""};
  ASSERT_TRUE(well_formed(good));
  struct Case {
    const char* what;
    HubFile file;
  };
  auto with = [&good](auto change) {
    HubFile file = good;
    change(file);
    return file;
  };
  const Case cases[] = {
      {"no owner", with([](HubFile& f) { f.repo = "Model"; })},
      {"two slashes", with([](HubFile& f) { f.repo = "Org/Model/x"; })},
      {"query in repo", with([](HubFile& f) { f.repo = "Org/Model?x=1"; })},
      {"branch name", with([](HubFile& f) { f.revision = "main"; })},
      {"upper-case revision", with([](HubFile& f) { f.revision = std::string(40, 'A'); })},
      {"path in file", with([](HubFile& f) { f.file = "../model.gguf"; })},
      {"not gguf", with([](HubFile& f) { f.file = "model.bin"; })},
      {"short digest", with([](HubFile& f) { f.sha256 = "abc"; })},
  };
  for (const Case& c : cases) EXPECT_FALSE(well_formed(c.file)) << c.what;
}

TEST(HubCatalogue, ListingCompletesSizeAndDigest) {
  const std::string digest(64, 'c');
  const std::string listing = R"([{"type":"file","oid":"x","size":861,"path":"config.json"},)"
                              R"({"type":"file","oid":"y","size":5000,"lfs":{"oid":")" +
                              digest + R"(","size":5000,"pointerSize":134},"path":"m.gguf"}])";
  HubFile file{"Org/M", std::string(40, '1'), "m.gguf", 0, "", "", ""};
  auto completed = complete_from_listing(file, listing);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->bytes, 5000u);
  EXPECT_EQ(completed->sha256, digest);

  struct Case {
    const char* what;
    std::uint64_t bytes;
    std::string sha256;
    std::string file;
    std::string listing;
  };
  const Case refused[] = {
      {"size differs", 4999, "", "m.gguf", listing},
      {"digest differs", 0, std::string(64, 'd'), "m.gguf", listing},
      {"file not listed", 0, "", "other.gguf", listing},
      {"no LFS digest", 0, "", "config.json", listing},
      {"not a list", 0, "", "m.gguf", R"({"error":"Repository not found"})"},
      {"not JSON", 0, "", "m.gguf", "<html>"},
      {"digest not hex", 0, "", "m.gguf",
       R"([{"size":1,"lfs":{"oid":")" + std::string(64, 'z') + R"("},"path":"m.gguf"}])"},
  };
  for (const Case& c : refused) {
    HubFile wanted{"Org/M", std::string(40, '1'), c.file, c.bytes, c.sha256, "", ""};
    EXPECT_FALSE(complete_from_listing(wanted, c.listing)) << c.what;
  }
}

TEST(HubCatalogue, EndpointSetting) {
  struct Case {
    const char* value;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {nullptr, "https://huggingface.co"},
      {"", "https://huggingface.co"},
      {"https://hf-mirror.example/", "https://hf-mirror.example"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"http://hf-mirror.example", std::nullopt},
      {"https://", std::nullopt},
      {"hf-mirror.example", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = hub_endpoint_from(c.value);
    EXPECT_EQ(got.has_value(), c.endpoint.has_value()) << (c.value ? c.value : "(unset)");
    if (got && c.endpoint) EXPECT_EQ(*got, *c.endpoint);
  }
}

}  // namespace
}  // namespace ardimon
