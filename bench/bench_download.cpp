// bench_download: download_model_file from a local HTTPS server against
// `curl -o` of the same file from the same server, and the peak resident
// memory of a download of 64 MiB against one of 1 GiB (each download in a
// fresh child process, so its peak is its own).
//
//   bench_download [--runs N] [--mib N]
//   bench_download --child URL CA_FILE DATA_DIR     (one download, internal)
//
// The server generates the body (a GGUF header announcing no tensors, then a
// repeating pseudo-random pattern), so the only large file on disk is the one being downloaded; it
// is removed after every run.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/app_state.h"
#include "base/env.h"
#include "bench/bench_support.h"
#include "bench/child_process.h"
#include "models/download.h"
#include "models/http_client.h"
#include "models/sha256.h"
#include "models/test_https_server.h"
#include "models/test_support.h"

namespace ardimon::bench {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kPatternBytes = 1024 * 1024;

// The header passes the download's check of the file's kind; nothing here
// is a model, so the trial in a child process, which a real model's
// download adds, is left out of what is measured.
std::string pattern() { return testing::gguf_bytes(kPatternBytes, 11); }

std::expected<void, std::string> transfer_only(const Env&, const std::filesystem::path&,
                                               ModelRole) {
  return {};
}

// Serves "model-s.gguf" of the size last set, with its length announced;
// there is no manifest, so the download takes the default name unchecked.
class ModelServer {
 public:
  explicit ModelServer(const std::filesystem::path& dir) : server_(dir), pattern_(pattern()) {
    server_.routes().Get("/model-s.gguf", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size_.load(), "application/octet-stream",
          [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = offset % kPatternBytes;
            const std::size_t n = std::min(length, kPatternBytes - at);
            return sink.write(pattern_.data() + at, n);
          });
    });
    server_.start();
  }
  void set_size(std::uint64_t bytes) { size_ = bytes; }
  std::string file_url() const { return server_.base_url() + "model-s.gguf"; }
  std::string base_url() const { return server_.base_url(); }
  const std::filesystem::path& ca_file() const { return server_.ca_file(); }

 private:
  testing::TestHttpsServer server_;
  std::string pattern_;
  std::atomic<std::uint64_t> size_{0};
};

// ---- the child: one download, timed from the inside -------------------------

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

int child(char** argv) {
  init_http();
  FixedEnv env;
  env.data = std::filesystem::path(argv[2]);
  AppState state([](std::string_view, const nlohmann::ordered_json&) {});
  ModelServerConfig server{argv[0], std::filesystem::path(argv[1])};
  const std::int64_t start = now_ns();
  auto done = download_model_file(state, env, server, DownloadTarget::small_model,
                                  DownloadControl{nullptr, transfer_only});
  const std::int64_t end = now_ns();
  if (!done) fail("download_model_file: " + done.error());
  std::printf("%lld %ld\n", static_cast<long long>(end - start), vm_hwm_kib());
  return 0;
}

// ---- the parent --------------------------------------------------------------

struct Download {
  double seconds = 0;
  long max_rss_kib = 0;
  double flush_seconds = 0;  // curl only: flushing its file afterwards
};

Download ours(const ModelServer& server, const std::filesystem::path& data) {
  ChildProcess process({ARDIMON_BIN_DIR "/bench_download", "--child", server.base_url(),
                        server.ca_file().string(), data.string()});
  const std::optional<std::string> line = process.read_line(600000);
  const ChildOutcome outcome = process.wait();
  if (!line || !succeeded(outcome)) fail("the download child failed");
  std::filesystem::remove_all(data / "models");
  return {std::stod(*line) / 1e9, outcome.max_rss_kib};
}

Download curl(const ModelServer& server, const std::filesystem::path& out) {
  ChildProcess process({"curl", "-s", "-S", "--fail", "--cacert", server.ca_file().string(), "-o",
                        out.string(), server.file_url()});
  const ChildOutcome outcome = process.wait();
  if (!succeeded(outcome)) fail("curl failed");
  // The same flush to stable storage that a model download ends with.
  ChildProcess flush({"sync", out.string()});
  const ChildOutcome flushed = flush.wait();
  if (!succeeded(flushed)) fail("sync failed");
  std::filesystem::remove(out);
  return {ms_between(process.start_ns(), outcome.end_ns) / 1000.0, outcome.max_rss_kib,
          ms_between(flush.start_ns(), flushed.end_ns) / 1000.0};
}

// Seconds the download's digest alone takes over `bytes` of the same body,
// fed in the download's chunk size.
double digest_seconds(std::uint64_t bytes) {
  const std::string body = pattern();
  auto digest = Sha256::create();
  if (!digest) fail(digest.error());
  const std::int64_t start = now_ns();
  for (std::uint64_t fed = 0; fed < bytes; fed += kDownloadChunkBytes) {
    const std::size_t at = fed % kPatternBytes;
    digest->update(std::string_view(body).substr(at, kDownloadChunkBytes));
  }
  digest->finish_hex();
  return ms_between(start, now_ns()) / 1000.0;
}

struct Options {
  int runs = 3;
  std::uint64_t mib = 1024;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--mib") options.mib = static_cast<std::uint64_t>(std::atoll(argv[i + 1]));
  }
  if (options.runs < 1 || options.mib < 1) fail("--runs and --mib must be >= 1");
  return options;
}

int parent(const Options& options) {
  TempDir dir;
  ModelServer server(dir.path());
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path curl_out = dir.path() / "curl.out";

  const std::uint64_t big = options.mib * kMiB;
  server.set_size(big);
  ours(server, data);  // warm: page cache, TLS session set-up paths
  curl(server, curl_out);
  std::vector<double> our_rates;
  std::vector<double> curl_rates;
  std::vector<double> curl_sync_rates;
  std::vector<double> big_rss;
  for (int i = 0; i < options.runs; ++i) {
    const Download mine = ours(server, data);
    const Download theirs = curl(server, curl_out);
    our_rates.push_back(static_cast<double>(big) / kMiB / mine.seconds);
    curl_rates.push_back(static_cast<double>(big) / kMiB / theirs.seconds);
    curl_sync_rates.push_back(static_cast<double>(big) / kMiB /
                              (theirs.seconds + theirs.flush_seconds));
    big_rss.push_back(static_cast<double>(mine.max_rss_kib) / 1024.0);
  }
  const double our_rate = median(our_rates);
  const double curl_rate = median(curl_rates);
  figure("download_throughput_ratio", our_rate / curl_rate, "", ">= 0.9");
  figure("download_throughput", our_rate, "MiB/s", "info");
  figure("download_curl_throughput", curl_rate, "MiB/s", "info");
  figure("download_throughput_ratio_to_curl_then_sync", our_rate / median(curl_sync_rates), "",
         "info");
  const double our_seconds = static_cast<double>(options.mib) / our_rate;
  figure("download_sha256_share_of_time", 100.0 * digest_seconds(big) / our_seconds, "%", "info");
  note("download: " + std::to_string(options.mib) + " MiB, median of " +
       std::to_string(options.runs) + " alternating runs; ours includes the manifest request, " +
       "the SHA-256 and the flush to disk, curl -o does neither (curl then sync adds the flush)");

  server.set_size(64 * kMiB);
  std::vector<double> small_rss;
  for (int i = 0; i < options.runs; ++i) {
    small_rss.push_back(static_cast<double>(ours(server, data).max_rss_kib) / 1024.0);
  }
  const double small = median(small_rss);
  const double large = median(big_rss);
  figure("download_peak_rss_64mib", small, "MiB", "info");
  figure("download_peak_rss_" + std::to_string(options.mib) + "mib", large, "MiB", "info");
  figure("download_peak_rss_difference", large - small, "MiB", "<= 4");
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  using namespace ardimon::bench;
  return main_with_cleanup([&] {
    if (argc == 5 && std::string_view(argv[1]) == "--child") return child(argv + 2);
    return parent(parse_options(argc, argv));
  });
}
