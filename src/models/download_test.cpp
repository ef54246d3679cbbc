#include "models/download.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "models/model_trial.h"
#include "models/sha256.h"
#include "models/test_https_server.h"
#include "models/test_support.h"
#include "records/documents.h"

namespace ardimon {
namespace {

using testing::digest_of;
using testing::Gate;
using testing::SmallFileSystem;
using testing::upper;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::uint64_t kMiB = 1048576;

// Most tests here serve a GGUF header with no model behind it, for what the
// transfer does; the trial in a child process is bypassed for them, and has
// tests of its own (DownloadTrial) on real and hostile model files.
std::expected<void, std::string> transfer_only(const Env&, const fs::path&, ModelRole) {
  return {};
}
const DownloadControl kTransferOnly{nullptr, transfer_only};

ordered_json downloading(std::uint64_t downloaded, std::uint64_t total, int percent) {
  return ModelStatus::downloading(downloaded, total, static_cast<std::uint8_t>(percent)).to_json();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { env.data = data.path(); }

  ModelServerConfig config() const { return {server.base_url(), server.ca_file()}; }
  fs::path models() const { return data.path() / "models"; }
  void serve_manifest(const ordered_json& manifest) {
    server.serve("model-manifest.json", manifest.dump());
  }
  std::expected<void, std::string> download(DownloadTarget target = DownloadTarget::small_model) {
    return download_model_file(state, env, config(), target, kTransferOnly);
  }
  std::string marker_text() const { return testing::read_file(models() / "model-s.source"); }

  testing::TempDir data;
  testing::TempDir server_files;
  testing::TestHttpsServer server{server_files.path()};
  testing::EventLog events;
  AppState state{events.sink()};
  FixedEnv env;
};

TEST_F(DownloadTest, KnownLengthGivesSizeThenEightyAndHundredPercentThenMarker) {
  std::string body = testing::gguf_bytes(10 * kMiB);
  std::string digest = digest_of(body);
  serve_manifest({{"small", "ardimon-small-v2.gguf"}, {"small-h", digest}});
  server.serve("ardimon-small-v2.gguf", body);
  server.start();

  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto statuses = events.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], downloading(0, 0, 0));
  EXPECT_EQ(statuses[1], downloading(0, 10 * kMiB, 0));
  std::uint64_t first = statuses[2]["downloaded"];
  EXPECT_GE(first, 8 * kMiB);
  EXPECT_LT(first, 10 * kMiB);
  EXPECT_EQ(statuses[2], downloading(first, 10 * kMiB, 80));
  EXPECT_EQ(statuses[3], downloading(10 * kMiB, 10 * kMiB, 100));
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), body);
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
  EXPECT_EQ(marker_text(),
            R"({"tier":"small","file":"ardimon-small-v2.gguf","hash":")" + digest + R"("})");
}

TEST_F(DownloadTest, WithoutContentLengthReportsEveryEightMiBAtZeroPercent) {
  auto body = std::make_shared<std::string>(testing::gguf_bytes(20 * kMiB + 1000));
  server.routes().Get("/model-s.gguf", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          std::size_t length = std::min<std::size_t>(65536, body->size() - offset);
          return sink.write(body->data() + offset, length);
        });
  });
  server.start();

  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto statuses = events.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], downloading(0, 0, 0));
  std::uint64_t first = statuses[1]["downloaded"];
  std::uint64_t second = statuses[2]["downloaded"];
  EXPECT_GE(first, 8 * kMiB);
  EXPECT_GE(second - first, 8 * kMiB);
  EXPECT_EQ(statuses[1], downloading(first, 0, 0));
  EXPECT_EQ(statuses[2], downloading(second, 0, 0));
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), *body);
}

TEST_F(DownloadTest, CutBodyFailsKeepsFinalFileDeletesItsPartAndNextAttemptStartsOver) {
  std::string body = testing::gguf_bytes(200, 7);
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.routes().Get("/model-s.gguf", [body, calls](const httplib::Request&,
                                                     httplib::Response& res) {
    bool cut = calls->fetch_add(1) == 0;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (cut) {
                                 sink.write(body.data(), 100);
                                 return false;
                               }
                               return sink.write(body.data() + offset, body.size() - offset);
                             });
  });
  server.start();
  testing::write_file(models() / "model-s.gguf", "old model");
  testing::write_file(models() / "model-s.gguf.part", std::string(500, 'x'));

  auto cut = download();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "загрузка оборвалась: получено 100 из 200 байт (VPN/прокси?)");
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), "old model");
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));

  auto again = download();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), body);
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
}

// A chunked body announces no length, so only the transfer itself can tell
// that it ended early; without a digest nothing later would catch it.
TEST_F(DownloadTest, ChunkedBodyCutOffWithoutDigestInstallsNothing) {
  struct Case {
    const char* label;
    std::size_t cut_at;
  } cases[] = {{"cut half-way", 150000}, {"cut before the first byte", 0}};
  std::string body = testing::gguf_bytes(300000, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir case_data;
    testing::TempDir case_files;
    testing::TestHttpsServer case_server(case_files.path());
    case_server.routes().Get("/model-s.gguf", [body, cut_at = c.cut_at](const httplib::Request&,
                                                                        httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, cut_at](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= cut_at)
                                           return false;  // the connection drops
                                         return sink.write(body.data() + offset, 65536);
                                       });
    });
    case_server.start();
    FixedEnv case_env;
    case_env.data = case_data.path();
    AppState case_state(nullptr);
    ModelServerConfig server_config{case_server.base_url(), case_server.ca_file()};

    auto result =
        download_model_file(case_state, case_env, server_config, DownloadTarget::small_model);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("read body: ")) << result.error();
    EXPECT_FALSE(fs::exists(case_data.path() / "models" / "model-s.gguf"));
    EXPECT_FALSE(fs::exists(case_data.path() / "models" / "model-s.source"));
  }
}

// Only a final 200 whose body is a GGUF file becomes the model; anything
// else leaves the installed model and its marker as they were.
TEST_F(DownloadTest, OnlyAWholeGgufBodyWithStatus200IsInstalled) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool with_digest;  // the manifest announces the body's own digest
    std::string error;
  };
  std::vector<Case> cases;
  std::size_t current = 0;
  server.routes().Get("/model-manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    if (!cases[current].with_digest) {
      res.status = 404;
      return;
    }
    res.set_content(ordered_json{{"small-h", digest_of(cases[current].body)}}.dump(),
                    "application/json");
  });
  server.routes().Get("/model-s.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.status = cases[current].status;
    res.set_content(cases[current].body, "application/octet-stream");
  });
  server.start();
  const std::string model = testing::gguf_bytes(3000, 6);
  const std::string page = "<html><body>Сервис временно недоступен</body></html>";
  const std::string status = "GET " + server.base_url() + "model-s.gguf: HTTP status ";
  const std::string not_gguf = "файл не похож на модель GGUF";
  const std::string cut = testing::gguf_cut_bytes();
  const std::string damaged = "файл модели обрезан или повреждён: ";
  cases = {
      {"204 without a body", 204, "", false, status + "204"},
      {"302 without a Location", 302, model, false, status + "302"},
      {"201 with a model body", 201, model, false, status + "201"},
      {"empty 200", 200, "", false, not_gguf},
      {"error page served as 200", 200, page, false, not_gguf},
      {"error page whose digest the manifest names", 200, page, true, not_gguf},
      {"three bytes of the signature", 200, "GGU", false, not_gguf},
      {"tensor data cut off", 200, cut, false,
       damaged + "tensor data ends at byte 4224 of a file of " + std::to_string(cut.size())},
      {"tensor data cut off, digest named", 200, cut, true,
       damaged + "tensor data ends at byte 4224 of a file of " + std::to_string(cut.size())},
      {"header cut off", 200, model.substr(0, 30), false,
       damaged + "the GGUF header cannot be read"},
  };
  const std::string marker = R"({"tier":"small","file":"model-s.gguf","hash":"aa"})";
  for (; current < cases.size(); ++current) {
    const Case& c = cases[current];
    SCOPED_TRACE(c.label);
    testing::write_file(models() / "model-s.gguf", "installed model");
    testing::write_file(models() / "model-s.source", marker);
    fs::remove(models() / "model-s.gguf.part");

    auto result = download();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), "installed model");
    EXPECT_EQ(marker_text(), marker);
    EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part")) << "a failed download keeps nothing";
  }
}

// How the manifest decides the file name and the digest check.
struct ManifestCase {
  const char* label;
  std::optional<ordered_json> manifest;  // nothing: no manifest on the server
  const char* served_name;
  std::optional<std::string> error;  // nothing: the download succeeds
  const char* marker_file;
};

TEST_F(DownloadTest, ManifestDecidesNameAndDigest) {
  std::string body = testing::gguf_bytes(5000, 3);
  std::string digest = digest_of(body);
  std::string wrong = upper(digest_of("something else"));
  std::string wrong_text = "контрольная сумма не сошлась (ожидался " + wrong + ", получен " +
                           digest + ") — файл повреждён";
  ManifestCase cases[] = {
      {"no manifest: default name, unchecked", std::nullopt, "model-s.gguf", std::nullopt,
       "model-s.gguf"},
      {"upper-case digest matches", ordered_json{{"small", "s1.gguf"}, {"small-h", upper(digest)}},
       "s1.gguf", std::nullopt, "s1.gguf"},
      {"digest mismatch", ordered_json{{"small", "s1.gguf"}, {"small-h", wrong}}, "s1.gguf",
       wrong_text, nullptr},
      {"unusable name, digest still checked",
       ordered_json{{"small", "../s1.gguf"}, {"small-h", digest}}, "model-s.gguf", std::nullopt,
       "model-s.gguf"},
      {"unusable name, wrong digest", ordered_json{{"small", "s1.GGUF"}, {"small-h", wrong}},
       "model-s.gguf", wrong_text, nullptr},
      {"name without digest: unchecked", ordered_json{{"small", "s1.gguf"}, {"medium-h", wrong}},
       "s1.gguf", std::nullopt, "s1.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir case_data;
    testing::TempDir case_files;
    testing::TestHttpsServer case_server(case_files.path());
    if (c.manifest) case_server.serve("model-manifest.json", c.manifest->dump());
    case_server.serve(c.served_name, body);
    case_server.start();
    FixedEnv case_env;
    case_env.data = case_data.path();
    AppState case_state(nullptr);
    ModelServerConfig server_config{case_server.base_url(), case_server.ca_file()};

    auto result = download_model_file(case_state, case_env, server_config,
                                      DownloadTarget::small_model, kTransferOnly);
    fs::path model = case_data.path() / "models" / "model-s.gguf";
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_FALSE(fs::exists(model));
      EXPECT_FALSE(fs::exists(case_data.path() / "models" / "model-s.source"));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(testing::read_file(model), body);
    EXPECT_EQ(testing::read_file(case_data.path() / "models" / "model-s.source"),
              std::string(R"({"tier":"small","file":")") + c.marker_file + R"(","hash":")" +
                  digest + R"("})");
  }
}

TEST_F(DownloadTest, ErrorStatusFailsBeforeAnyPartFile) {
  server.routes().Get("/model-s.gguf",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  std::string url = server.base_url() + "model-s.gguf";

  auto missing = download();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "GET " + url + ": HTTP status 404");
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));

  testing::write_file(models() / "model-s.gguf.part", "earlier attempt");
  ASSERT_FALSE(download().has_value());
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf.part"), "earlier attempt");
}

TEST_F(DownloadTest, RedirectToPlainHttpIsRefused) {
  serve_manifest({{"small", "moved.gguf"}});
  server.routes().Get("/moved.gguf", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/moved.gguf");
  });
  server.start();

  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("GET " + server.base_url() + "moved.gguf: "))
      << result.error();
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
}

TEST_F(DownloadTest, RedirectWithinHttpsIsFollowed) {
  std::string body = testing::gguf_bytes(3000, 5);
  serve_manifest({{"small", "moved.gguf"}});
  server.routes().Get("/moved.gguf", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.base_url() + "real.gguf");
  });
  server.serve("real.gguf", body);
  server.start();

  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), body);
}

TEST_F(DownloadTest, StalledBodyFailsAsBodyReadAndKeepsNoPart) {
  auto gate = std::make_shared<Gate>();
  server.routes().Get("/model-s.gguf", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [gate](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("0123456789", 10);
                               gate->wait();
                               return false;
                             });
  });
  server.start();
  ModelServerConfig quick = config();
  quick.body_read_timeout = std::chrono::milliseconds(300);

  auto result = download_model_file(state, env, quick, DownloadTarget::small_model);
  gate->open();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("read body: ")) << result.error();
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf"));
}

TEST_F(DownloadTest, UntrustedServerIsRefused) {
  server.serve("model-s.gguf", "model bytes");
  server.start();
  testing::write_unrelated_certificate(server_files.path() / "other.pem");
  struct Case {
    const char* label;
    std::optional<fs::path> ca;
  } cases[] = {{"system trust only", std::nullopt},
               {"an unrelated extra certificate", server_files.path() / "other.pem"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelServerConfig untrusted{server.base_url(), c.ca};
    auto result = download_model_file(state, env, untrusted, DownloadTarget::small_model);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("GET " + server.base_url() + "model-s.gguf: "))
        << result.error();
    EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
  }
}

TEST_F(DownloadTest, UnreadableExtraCertificateFailsAsClientSetUp) {
  server.serve("model-s.gguf", "model bytes");
  server.start();
  ModelServerConfig broken{server.base_url(), server_files.path() / "absent.pem"};
  auto result = download_model_file(state, env, broken, DownloadTarget::small_model);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("http client: ")) << result.error();
  EXPECT_EQ(events.statuses(), std::vector<ordered_json>{downloading(0, 0, 0)});
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
}

// On a disk too small for the model the download fails without leaving its
// ".part" behind, and the documents can still be saved afterwards.
TEST_F(DownloadTest, FullDiskFailsCleanlyAndDocumentsStillSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string body = testing::gguf_bytes(8 * kMiB, 8);
  server.serve("announced.gguf", body);
  server.routes().Get(
      "/unannounced.gguf", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&body](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset >= body.size()) {
                                             sink.done();
                                             return true;
                                           }
                                           return sink.write(body.data() + offset, 65536);
                                         });
      });
  // The manifest sends each case's download to its own file.
  std::string served_name;
  server.routes().Get(
      "/model-manifest.json", [&served_name](const httplib::Request&, httplib::Response& res) {
        res.set_content(ordered_json{{"small", served_name}}.dump(), "application/json");
      });
  server.start();
  struct Case {
    const char* label;
    const char* served_name;
    bool announced;
  } cases[] = {{"announced length beyond the free space", "announced.gguf", true},
               {"unannounced body that fills the disk", "unannounced.gguf", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SmallFileSystem disk(4 * kMiB);
    ASSERT_TRUE(disk.mounted()) << os_error_text(disk.error());
    FixedEnv small_env;
    small_env.data = disk.path() / "data";
    served_name = c.served_name;
    const fs::path part = disk.path() / "data" / "models" / "model-s.gguf.part";
    ASSERT_TRUE(write_document(small_env, DocumentName::settings, "{}").has_value());
    const std::uint64_t free_before = disk.free_bytes();

    auto result = download_model_file(state, small_env, config(), DownloadTarget::small_model);
    ASSERT_FALSE(result.has_value());
    if (c.announced) {
      EXPECT_EQ(result.error(), disk_space_text(8 * kMiB, free_before));
      EXPECT_TRUE(result.error().starts_with("Не хватает места на диске: нужно 8,0 МБ, свободно "))
          << result.error();
    } else {
      EXPECT_EQ(result.error(),
                "write(" + part.string() + "): No space left on device (os error 28)");
    }
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(disk.path() / "data" / "models" / "model-s.gguf"));
    const std::string conversations = R"([{"id":"1","messages":[]}])";
    auto saved = write_document(small_env, DocumentName::conversations, conversations);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_document(small_env, DocumentName::conversations).value(), conversations);
  }
}

TEST_F(DownloadTest, EmbeddingModelIsFetchedSilentlyWithoutMarker) {
  std::string body = testing::gguf_bytes(4000, 9);
  serve_manifest({{"embed", "bge-tiny.gguf"}, {"embed-h", digest_of(body)}});
  server.serve("bge-tiny.gguf", body);
  server.start();

  auto result = download(DownloadTarget::embedding_model);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::read_file(models() / "embed.gguf"), body);
  EXPECT_TRUE(events.statuses().empty());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(models())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{models() / "embed.gguf"});
}

TEST_F(DownloadTest, DataDirectoryProblemsComeFirst) {
  server.start();
  testing::write_file(data.path() / "not-a-dir", "file");
  struct Case {
    const char* label;
    std::expected<fs::path, std::string> data_dir;
    std::string error_start;
  } cases[] = {
      {"unresolvable", std::unexpected(std::string("no home directory")),
       "cannot resolve AppLocalData path: no home directory"},
      {"models cannot be created", data.path() / "not-a-dir",
       "create_dir_all(" + (data.path() / "not-a-dir" / "models").string() + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixedEnv broken;
    broken.data = c.data_dir;
    auto result = download_model_file(state, broken, config(), DownloadTarget::small_model);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  EXPECT_TRUE(events.statuses().empty());
}

TEST_F(DownloadTest, ManifestFetch) {
  serve_manifest({{"small", "a.gguf"}, {"medium", nullptr}, {"embed-h", "00ff"}, {"x", 1}});
  server.start();
  auto manifest = fetch_manifest(config());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->small, "a.gguf");
  EXPECT_EQ(manifest->medium, std::nullopt);
  EXPECT_EQ(manifest->embed_h, "00ff");

  EXPECT_FALSE(fetch_manifest({server.base_url() + "missing/", server.ca_file()}).has_value());
  EXPECT_FALSE(fetch_manifest({"https://127.0.0.1:1/", server.ca_file()}).has_value());
}

TEST_F(DownloadTest, PublishedServerDirectoryIsAccepted) {
  fs::path inputs = server_files.path() / "inputs";
  fs::path out = server_files.path() / "published";
  std::string small = testing::gguf_bytes(3000, 11);
  std::string medium = testing::gguf_bytes(4000, 12);
  std::string embed = testing::gguf_bytes(5000, 13);
  testing::write_file(inputs / "ardimon-small-q4.gguf", small);
  testing::write_file(inputs / "ardimon-medium-q4.gguf", medium);
  testing::write_file(inputs / "embed_v1.gguf", embed);
  std::string command = std::string("'") + ARDIMON_BIN_DIR + "/publish-models' '" +
                        (inputs / "ardimon-small-q4.gguf").string() + "' '" +
                        (inputs / "ardimon-medium-q4.gguf").string() + "' '" +
                        (inputs / "embed_v1.gguf").string() + "' '" + out.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(server.routes().set_mount_point("/", out.string()));
  server.start();

  auto manifest = nlohmann::json::parse(testing::read_file(out / "model-manifest.json"));
  EXPECT_EQ(manifest["small-h"], digest_of(small));
  EXPECT_EQ(manifest["medium-h"], digest_of(medium));
  EXPECT_EQ(manifest["embed-h"], digest_of(embed));
  for (auto target : {DownloadTarget::small_model, DownloadTarget::medium_model,
                      DownloadTarget::embedding_model}) {
    auto result = download(target);
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), small);
  EXPECT_EQ(testing::read_file(models() / "model-m.gguf"), medium);
  EXPECT_EQ(testing::read_file(models() / "embed.gguf"), embed);
  EXPECT_EQ(
      testing::read_file(models() / "model-m.source"),
      R"({"tier":"medium","file":"ardimon-medium-q4.gguf","hash":")" + digest_of(medium) + R"("})");

  // A file changed after publishing no longer matches its manifest entry.
  testing::write_file(out / "ardimon-small-q4.gguf", small + "x");
  auto tampered = download(DownloadTarget::small_model);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_TRUE(tampered.error().starts_with("контрольная сумма не сошлась")) << tampered.error();
}

fs::path fixture(const char* name) { return fs::path(ARDIMON_FIXTURE_DIR) / name; }

// Files published with their right digest that end llama.cpp's loader: the
// trial in a process of its own refuses each, and the installed model and
// its marker stay as they were; a sound model passes the same trial.
TEST_F(DownloadTest, TrialRefusesFilesThatEndTheLoaderAndKeepsTheInstalledModel) {
  const struct {
    const char* fixture;
    bool installed;
  } cases[] = {{"repeated-token.gguf", false},
               {"zero-blocks.gguf", false},
               {"million-blocks.gguf", false},
               {"tiny-chat.gguf", true}};
  const std::string old_model = "the model installed before";
  const std::string old_marker = R"({"tier":"small","file":"old.gguf","hash":"00"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    server.serve(c.fixture, testing::read_file(fixture(c.fixture)));
  }
  auto manifest = std::make_shared<std::string>();
  server.routes().Get("/model-manifest.json",
                      [manifest](const httplib::Request&, httplib::Response& res) {
                        res.set_content(*manifest, "application/json");
                      });
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string body = testing::read_file(fixture(c.fixture));
    *manifest = ordered_json{{"small", c.fixture}, {"small-h", digest_of(body)}}.dump();
    testing::write_file(models() / "model-s.gguf", old_model);
    testing::write_file(models() / "model-s.source", old_marker);

    auto result = download_model_file(state, env, config(), DownloadTarget::small_model);
    EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
    if (c.installed) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(testing::read_file(models() / "model-s.gguf") == body);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(kDownloadFailedTrialText)) << result.error();
    EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), old_model);
    EXPECT_EQ(marker_text(), old_marker);
  }
}

// A server that sends a byte now and then is never silent for the read
// timeout, but falls below the progress floor and fails with its own text.
TEST_F(DownloadTest, TrickleBelowTheProgressFloorFails) {
  const std::string body = testing::gguf_bytes(4000, 21);
  server.routes().Get("/model-s.gguf", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               return sink.write(body.data() + offset, 1);
                             });
  });
  server.start();
  ModelServerConfig trickle = config();
  trickle.progress_floor = {std::chrono::milliseconds(1500), 1024};
  auto result = download_model_file(state, env, trickle, DownloadTarget::small_model);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("скачивание остановилось: за 1 с пришло "))
      << result.error();
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf"));
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf.part"));
}

// A cancel from another thread ends a download that is stuck after its
// first bytes; a download begun after the cancel is not touched by it.
TEST_F(DownloadTest, CancelEndsARunningDownloadOnly) {
  const std::string body = testing::gguf_bytes(300000, 22);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto gate = std::make_shared<Gate>();
  server.routes().Get("/model-s.gguf", [=](const httplib::Request&, httplib::Response& res) {
    const bool stall = first->exchange(false);
    res.set_content_provider(body.size(), "application/octet-stream",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (stall && offset > 0) gate->wait();
                               return sink.write(
                                   body.data() + offset,
                                   std::min<std::size_t>(65536, body.size() - offset));
                             });
  });
  server.start();
  DownloadCancel cancel;
  const DownloadControl control{&cancel, transfer_only};
  std::expected<void, std::string> stuck;
  std::thread downloading([&] {
    stuck = download_model_file(state, env, config(), DownloadTarget::small_model, control);
  });
  ASSERT_TRUE(events.wait_until([](const std::vector<ordered_json>& statuses) {
    return statuses.size() >= 2;  // the head has come: the body has begun
  }));
  cancel.cancel_running();
  downloading.join();
  gate->open();
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), kDownloadCancelledText);
  EXPECT_FALSE(fs::exists(models() / "model-s.gguf"));

  auto again = download_model_file(state, env, config(), DownloadTarget::small_model, control);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(testing::read_file(models() / "model-s.gguf"), body);
}

TEST(PublishModels, RefusesNamesTheAppCannotUse) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "ok-model.gguf", "x");
  testing::write_file(dir.path() / "bad name.gguf", "x");
  std::string ok = (dir.path() / "ok-model.gguf").string();
  std::string command = std::string("'") + ARDIMON_BIN_DIR + "/publish-models' '" +
                        (dir.path() / "bad name.gguf").string() + "' '" + ok + "' '" + ok + "' '" +
                        (dir.path() / "out").string() + "' 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "model-manifest.json"));
}

TEST(DiskSpaceText, SizesInMegabytesOrGigabytes) {
  const struct {
    std::uint64_t needed, available;
    const char* text;
  } cases[] = {
      {5905580032ull, 1288490188ull, "Не хватает места на диске: нужно 5,5 ГБ, свободно 1,2 ГБ"},
      {1ull << 30, 0, "Не хватает места на диске: нужно 1,0 ГБ, свободно 0,0 МБ"},
      {8ull << 20, 999ull << 20, "Не хватает места на диске: нужно 8,0 МБ, свободно 999,0 МБ"},
      {(1ull << 30) - 1, 1000ull << 20, "Не хватает места на диске: нужно 1,0 ГБ, свободно 1,0 ГБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_space_text(c.needed, c.available), c.text);
}

}  // namespace
}  // namespace ardimon
