// Downloads from a hub: a real HTTPS server on 127.0.0.1 answering the hub's
// resolve and tree addresses, with the redirect to storage the hub makes and
// byte ranges honoured or ignored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "models/download.h"
#include "models/part_file.h"
#include "models/test_https_server.h"
#include "models/test_support.h"

namespace ardimon {
namespace {

using testing::digest_of;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;

// The bodies here are GGUF headers with no model behind them: the trial in
// a process of its own has its own tests.
std::expected<void, std::string> transfer_only(const Env&, const fs::path&, ModelRole) {
  return {};
}

constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";

// How the storage behind the redirect treats a Range request.
enum class Ranges { honoured, ignored };

class HubDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.data = data.path();
    body = testing::gguf_bytes(6 * kMiB);
    digest = digest_of(body);
  }

  // The catalogue names acme/small-GGUF's small.gguf for the small tier;
  // the other roles point at files nobody asks for here.
  HubCatalogue catalogue(std::uint64_t bytes, std::string sha) const {
    HubCatalogue result = builtin_hub_catalogue();
    result.files[static_cast<std::size_t>(HubRole::small)] =
        HubFile{"acme/small-GGUF", kRevision, "small.gguf", bytes, std::move(sha), "t", "l"};
    return result;
  }

  ModelServerConfig config(HubCatalogue hub) const {
    ModelServerConfig result;
    result.extra_ca_file = server.ca_file();
    std::string base = server.base_url();
    result.hub_endpoint = base.substr(0, base.size() - 1);
    result.catalogue = std::move(hub);
    return result;
  }

  // resolve/ answers with a redirect to storage/, as the hub does; storage/
  // cuts the body after `cut_after` bytes of a whole-file answer once.
  void serve(Ranges ranges, std::size_t cut_after = 0) {
    server.routes().Get("/acme/small-GGUF/resolve/" + std::string(kRevision) + "/small.gguf",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.set_redirect("/storage/small.gguf");
                        });
    server.routes().Get("/storage/small.gguf", [this, ranges, cut_after](
                                                   const httplib::Request& req,
                                                   httplib::Response& res) {
      std::string range = req.get_header_value("Range");
      {
        std::lock_guard lock(mutex);
        range_headers.push_back(range);
      }
      const bool cut = range.empty() && cut_after != 0 && !cut_once.exchange(true);
      const std::size_t end = cut ? cut_after : body.size();
      auto provide = [this, end](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= end) return false;  // drops the connection
        sink.write(body.data() + offset, std::min<std::size_t>(end - offset, 64 * 1024));
        return true;
      };
      if (ranges == Ranges::ignored) {
        // Whole file every time, as 200, whatever the Range said.
        res.status = 200;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [provide, cut](std::size_t offset, httplib::DataSink& sink) {
              if (provide(offset, sink)) return true;
              if (cut) return false;  // drops the connection
              sink.done();
              return true;
            });
        return;
      }
      // cpp-httplib answers a Range with 206 and Content-Range itself.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    });
  }

  void serve_listing(std::uint64_t bytes, const std::string& sha) {
    std::string listing = R"([{"type":"file","path":"README.md","size":10},)"
                          R"({"type":"file","path":"small.gguf","size":)" +
                          std::to_string(bytes) + R"(,"lfs":{"oid":")" + sha + R"(","size":)" +
                          std::to_string(bytes) + "}}]";
    server.routes().Get("/api/models/acme/small-GGUF/tree/" + std::string(kRevision),
                        [listing](const httplib::Request&, httplib::Response& res) {
                          res.set_content(listing, "application/json");
                        });
  }

  std::expected<void, std::string> download(const HubCatalogue& hub) {
    return download_model_file(state, env, config(hub), DownloadTarget::small_model,
                               {&cancel, transfer_only});
  }

  fs::path model() const { return data.path() / "models" / "model-s.gguf"; }
  fs::path part() const { return part_path(model()); }
  std::vector<std::string> ranges_seen() {
    std::lock_guard lock(mutex);
    return range_headers;
  }

  std::string body;
  std::string digest;
  std::mutex mutex;
  std::vector<std::string> range_headers;
  std::atomic<bool> cut_once{false};
  std::atomic<bool> cancel_seen{false};
  DownloadCancel cancel;
  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
};

TEST_F(HubDownloadTest, FollowsTheRedirectAndInstallsWithTheCataloguesNameInTheMarker) {
  serve(Ranges::honoured);
  server.start();

  auto result = download(catalogue(body.size(), digest));
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(testing::read_file(model()), body);
  EXPECT_EQ(testing::read_file(data.path() / "models" / "model-s.source"),
            R"({"tier":"small","file":"small.gguf","hash":")" + digest + R"("})");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(part_identity_path(part())));
}

TEST_F(HubDownloadTest, TakesSizeAndDigestFromTheRevisionsListingWhenTheCatalogueLacksThem) {
  serve(Ranges::honoured);
  serve_listing(body.size(), digest);
  server.start();

  auto result = download(catalogue(0, ""));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::read_file(model()), body);
}

TEST_F(HubDownloadTest, ListingThatDisagreesWithTheCatalogueIsRefusedBeforeAnyBody) {
  serve(Ranges::honoured);
  serve_listing(body.size() + 1, digest);
  server.start();

  auto result = download(catalogue(body.size(), ""));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(ranges_seen().empty());
  EXPECT_FALSE(fs::exists(model()));
}

TEST_F(HubDownloadTest, CutDownloadContinuesFromThePartWithARangeRequest) {
  const std::size_t cut = 2 * kMiB + 123;
  serve(Ranges::honoured, cut);
  server.start();
  const HubCatalogue hub = catalogue(body.size(), digest);

  ASSERT_FALSE(download(hub).has_value());
  ASSERT_TRUE(fs::exists(part()));
  EXPECT_EQ(fs::file_size(part()), cut);
  EXPECT_FALSE(fs::exists(model()));

  auto resumed = download(hub);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(testing::read_file(model()), body);
  auto ranges = ranges_seen();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(cut) + "-");
}

TEST_F(HubDownloadTest, ServerThatIgnoresTheRangeRestartsCleanFromTheFirstByte) {
  const std::size_t cut = 3 * kMiB;
  serve(Ranges::ignored, cut);
  server.start();
  const HubCatalogue hub = catalogue(body.size(), digest);

  ASSERT_FALSE(download(hub).has_value());
  auto restarted = download(hub);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(testing::read_file(model()), body);
  EXPECT_EQ(ranges_seen().back(), "bytes=" + std::to_string(cut) + "-");
}

TEST_F(HubDownloadTest, TheUsersStopEndsAStalledBodyWithItsOwnTextAndKeepsThePart) {
  // The body stalls after its first bytes; the stop must not wait for more.
  server.routes().Get("/acme/small-GGUF/resolve/" + std::string(kRevision) + "/small.gguf",
                      [this](const httplib::Request&, httplib::Response& res) {
                        res.set_content_provider(
                            body.size(), "application/octet-stream",
                            [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                              if (offset == 0) return sink.write(body.data(), kMiB);
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              return !cancel_seen.load();
                            });
                      });
  server.start();
  std::thread stopper([this] {
    while (!fs::exists(part()) || fs::file_size(part()) < kMiB) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.stop_by_user();
  });

  auto result = download(catalogue(body.size(), digest));
  cancel_seen = true;
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDownloadStoppedText);
  EXPECT_EQ(fs::file_size(part()), kMiB);
  EXPECT_FALSE(fs::exists(model()));
}

TEST_F(HubDownloadTest, PartOfAnotherFileIsNotContinued) {
  serve(Ranges::honoured, kMiB);
  server.start();
  // A part kept for another revision of the file (another digest).
  const std::string other(64, 'e');
  ASSERT_FALSE(download(catalogue(body.size(), other)).has_value());
  ASSERT_TRUE(fs::exists(part()));

  auto result = download(catalogue(body.size(), digest));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::read_file(model()), body);
  EXPECT_EQ(ranges_seen().back(), "");
}

TEST_F(HubDownloadTest, WrongDigestRemovesThePartAndKeepsTheOldModel) {
  serve(Ranges::honoured);
  server.start();
  fs::create_directories(model().parent_path());
  testing::write_file(model(), "old model");

  auto result = download(catalogue(body.size(), std::string(64, 'a')));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("контрольная сумма"), std::string::npos) << result.error();
  EXPECT_EQ(testing::read_file(model()), "old model");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(part_identity_path(part())));
}

TEST_F(HubDownloadTest, RedirectToPlainHttpIsNotFollowed) {
  server.routes().Get("/acme/small-GGUF/resolve/" + std::string(kRevision) + "/small.gguf",
                      [](const httplib::Request&, httplib::Response& res) {
                        res.set_redirect("http://127.0.0.1:9/small.gguf");
                      });
  server.start();

  ASSERT_FALSE(download(catalogue(body.size(), digest)).has_value());
  EXPECT_FALSE(fs::exists(model()));
}

TEST_F(HubDownloadTest, WithoutTheHubsListingNoManifestIsMadeSoNoUpdateIsOffered) {
  server.start();
  EXPECT_FALSE(fetch_manifest(config(catalogue(body.size(), digest))).has_value());
}

TEST_F(HubDownloadTest, ManifestFromTheCatalogueNamesEachRolesFile) {
  serve_listing(body.size(), digest);
  server.start();
  auto manifest = fetch_manifest(config(catalogue(body.size(), digest)));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->small, "small.gguf");
  EXPECT_EQ(manifest->small_h, digest);
  EXPECT_EQ(manifest->embed, hub_file(HubRole::embed).file);
}

}  // namespace
}  // namespace ardimon
