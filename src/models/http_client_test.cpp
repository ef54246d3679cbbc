#include "models/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "models/test_https_server.h"
#include "models/test_support.h"

namespace ardimon {
namespace {

using testing::Gate;
using namespace std::chrono_literals;

// Collects a body and what the head announced.
class CollectingReceiver final : public HttpBodyReceiver {
 public:
  std::expected<void, std::string> on_head(std::uint64_t total) override {
    total_ = total;
    return {};
  }
  std::expected<void, std::string> on_chunk(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  std::string body_;
  std::uint64_t total_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpGetOptions options(std::chrono::milliseconds head, std::chrono::milliseconds read,
                         std::optional<std::chrono::milliseconds> body = std::nullopt) const {
    HttpGetOptions o;
    o.head_timeout = head;
    o.read_timeout = read;
    o.body_timeout = body;
    o.extra_ca_file = server.ca_file();
    return o;
  }

  testing::TempDir files;
  testing::TestHttpsServer server{files.path()};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// After a redirect the wait for the next response is still a wait for a
// head, under the head limit, not a stalled body.
TEST_F(HttpClientTest, StallAfterARedirectIsAHeadFailure) {
  server.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.base_url() + "slow");
  });
  server.routes().Get("/slow", [gate = gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("late", "text/plain");
  });
  server.start();
  CollectingReceiver receiver;
  auto got = http_get(server.base_url() + "moved", options(300ms, 20s), receiver);
  gate->open();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().stage, HttpFailure::Stage::request);
  EXPECT_EQ(got.error().text, "no response head within 300 ms");
}

// A body that keeps trickling in is still bounded by the whole-body limit,
// which starts when the head ends.
TEST_F(HttpClientTest, WholeBodyLimitStopsATricklingBody) {
  server.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "text/plain",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(20ms);
                               return sink.write("x", 1);
                             });
  });
  server.start();
  CollectingReceiver receiver;
  auto got = http_get(server.base_url() + "trickle", options(20s, 20s, 500ms), receiver);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().stage, HttpFailure::Stage::body);
  EXPECT_EQ(got.error().text, "body not complete within 500 ms");
  EXPECT_FALSE(receiver.body_.empty());
}

// A text document is only taken whole: not from a status other than 200,
// not cut short of its announced length.
TEST_F(HttpClientTest, TextIsTakenOnlyWholeAndFromA200) {
  server.routes().Get("/created", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"small\":\"a.gguf\"}", 18);
                               return false;
                             });
  });
  server.serve("whole", "{\"small\":\"a.gguf\"}");
  server.start();
  auto created = http_get_text(server.base_url() + "created", options(20s, 20s), 1000);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().stage, HttpFailure::Stage::request);
  EXPECT_EQ(created.error().text, "HTTP status 201");
  auto cut = http_get_text(server.base_url() + "cut", options(20s, 20s), 1000);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().stage, HttpFailure::Stage::body);
  auto whole = http_get_text(server.base_url() + "whole", options(20s, 20s), 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "{\"small\":\"a.gguf\"}");
}

}  // namespace
}  // namespace ardimon
