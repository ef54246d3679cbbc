// A real model file downloaded the way the app downloads from the hub (a
// real HTTPS server on 127.0.0.1 answering the hub's addresses): one byte
// changed on the way is refused and leaves nothing; the intact file is
// installed and loads through the app's loader.
#include <gtest/gtest.h>

#include "inference/runtime.h"
#include "models/download.h"
#include "models/part_file.h"
#include "models/test_https_server.h"
#include "models/test_support.h"
#include "real_models.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;
constexpr char kRevision[] = "89abcdef0123456789abcdef0123456789abcdef";

class RealDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    env.data = data.path();
    auto model = real::model_path("draft");
    ASSERT_FALSE(model.empty());
    bytes = testing::read_file(model);
    digest = testing::digest_of(bytes);
  }

  void serve(std::string body) {
    server.serve("acme/real-GGUF/resolve/" + std::string(kRevision) + "/real.gguf",
                 std::move(body));
    server.start();
  }

  std::expected<void, std::string> download() {
    ModelServerConfig config;
    config.extra_ca_file = server.ca_file();
    std::string base = server.base_url();
    config.hub_endpoint = base.substr(0, base.size() - 1);
    config.catalogue.files[static_cast<std::size_t>(HubRole::small)] =
        HubFile{"acme/real-GGUF", kRevision, "real.gguf", bytes.size(), digest, "t", "l"};
    return download_model_file(state, env, config, DownloadTarget::small_model);
  }

  fs::path model() const { return data.path() / "models" / "model-s.gguf"; }

  std::string bytes;
  std::string digest;
  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
};

TEST_F(RealDownload, OneChangedByteIsRefusedAndLeavesNothing) {
  std::string corrupted = bytes;
  corrupted[corrupted.size() / 2] ^= 0x01;
  serve(std::move(corrupted));

  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("контрольная сумма"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part_path(model())));
}

TEST_F(RealDownload, IntactFileIsInstalledAndLoads) {
  serve(bytes);

  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(fs::file_size(model()), bytes.size());
  (void)init_backend();
  auto loaded = load_model_file(model());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

}  // namespace
}  // namespace ardimon
