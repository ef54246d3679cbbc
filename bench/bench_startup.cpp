// bench_startup: how soon the program is up.
//
//   1. From process start to the end of the setup step: a child process that
//      calls run_setup directly, on a fresh data directory, timed on the
//      system-wide monotonic clock from just before it is started.
//   2. From process start to the first ready model status: ardimon-devserver
//      on a temporary home holding a local model, asked for its model status
//      until it answers ready.
//
//   bench_startup [--runs N] [--model FILE]...
//   bench_startup --setup-child     (one setup step, internal)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/setup.h"
#include "base/build_config.h"
#include "base/env.h"
#include "bench/bench_models.h"
#include "bench/bench_support.h"
#include "bench/child_process.h"
#include "inference/runtime.h"

namespace ardimon::bench {
namespace {

// ---- the child: main entered, setup step done ------------------------------

int setup_child() {
  const std::int64_t entered = now_ns();
  auto backend = run_setup(SetupOptions{make_system_env(gpu_takes_layers())},
                           [](std::string_view, const nlohmann::ordered_json&) {});
  const std::int64_t done = now_ns();
  if (!backend) fail("run_setup: " + backend.error());
  std::printf("%lld %lld\n", static_cast<long long>(entered), static_cast<long long>(done));
  std::fflush(stdout);
  // The backend lives until the process ends, as in the program; jobs it
  // started are not waited for.
  _exit(0);
}

// ---- the parent ---------------------------------------------------------------

struct SetupTimes {
  double to_main = 0;
  double setup = 0;
  double to_setup_end = 0;
};

std::vector<std::string> home_env(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
}

SetupTimes time_setup() {
  TempDir home;
  ChildProcess process({ARDIMON_BIN_DIR "/bench_startup", "--setup-child"}, home_env(home.path()));
  const std::optional<std::string> line = process.read_line(60000);
  if (!succeeded(process.wait()) || !line) fail("the setup child failed");
  long long entered = 0, done = 0;
  if (std::sscanf(line->c_str(), "%lld %lld", &entered, &done) != 2) fail("bad child output");
  return {ms_between(process.start_ns(), entered), ms_between(entered, done),
          ms_between(process.start_ns(), done)};
}

void report_setup(int runs) {
  std::vector<double> to_main, setup, to_end;
  for (int i = 0; i < runs; ++i) {
    const SetupTimes times = time_setup();
    to_main.push_back(times.to_main);
    setup.push_back(times.setup);
    to_end.push_back(times.to_setup_end);
  }
  figure("startup_setup_step_ms", median(setup), "ms", "< 100");
  figure("startup_process_start_to_setup_end_ms", median(to_end), "ms", "info");
  figure("startup_process_start_to_main_ms", median(to_main), "ms", "info");
}

// A data directory whose small-tier model is `model` (linked, not copied,
// when the file system allows it), with the small tier chosen.
void install_model(const std::filesystem::path& home, const std::filesystem::path& model) {
  const std::filesystem::path data = home / "data" / kAppIdentifier;
  std::filesystem::create_directories(data / "models");
  std::error_code linked;
  std::filesystem::create_hard_link(model, data / "models" / "model-s.gguf", linked);
  if (linked) std::filesystem::copy_file(model, data / "models" / "model-s.gguf");
  std::FILE* settings = std::fopen((data / "settings.json").c_str(), "wb");
  if (!settings) fail("cannot write settings.json");
  std::fputs(R"({"modelTier":"small"})", settings);
  std::fclose(settings);
}

struct DevServerAddress {
  std::string host_port;  // 127.0.0.1:PORT
  std::string token;
};

std::optional<DevServerAddress> parse_address(const std::string& url) {
  const std::string prefix = "http://";
  const std::size_t hash = url.find("/#");
  if (!url.starts_with(prefix) || hash == std::string::npos) return std::nullopt;
  return DevServerAddress{url.substr(prefix.size(), hash - prefix.size()), url.substr(hash + 2)};
}

// Milliseconds from the start of the process to its printed address and to
// its first ready answer; none when it never gets there.
std::optional<std::pair<double, double>> time_to_ready(const std::filesystem::path& model) {
  TempDir home;
  install_model(home.path(), model);
  ChildProcess process({ARDIMON_BIN_DIR "/ardimon-devserver"}, home_env(home.path()), true);
  const std::optional<std::string> line = process.read_line(60000);
  const std::int64_t listening = now_ns();
  if (!line) return std::nullopt;
  const std::optional<DevServerAddress> address = parse_address(*line);
  if (!address) fail("unexpected devserver address line: " + *line);
  httplib::Client client("http://" + address->host_port);
  const httplib::Headers headers{{"Authorization", "Bearer " + address->token}};
  const std::int64_t give_up = now_ns() + 60'000'000'000LL;
  while (now_ns() < give_up) {
    auto reply = client.Post("/invoke/get_model_status", headers, "{}", "application/json");
    if (reply && reply->status == 200) {
      const nlohmann::json body = nlohmann::json::parse(reply->body, nullptr, false);
      const nlohmann::json state = body.is_object() && body.contains("ok") && body["ok"].is_object()
                                       ? body["ok"].value("state", "")
                                       : "";
      if (state == "ready") {
        return std::pair{ms_between(process.start_ns(), listening),
                         ms_between(process.start_ns(), now_ns())};
      }
      if (state == "failed") fail("the model failed to load: " + reply->body);
    }
    usleep(1000);
  }
  return std::nullopt;
}

void report_ready(int runs, const std::filesystem::path& model) {
  const std::string name = model.stem().string();
  std::vector<double> listening, ready;
  for (int i = 0; i < runs; ++i) {
    auto times = time_to_ready(model);
    if (!times) {
      note("startup with " + name + ": no ready status within the limit");
      return;
    }
    listening.push_back(times->first);
    ready.push_back(times->second);
  }
  figure("startup_devserver_listening_ms_" + name, median(listening), "ms", "info");
  figure("startup_to_model_ready_ms_" + name, median(ready), "ms", "info");
}

int parent(int argc, char** argv) {
  int runs = 10;
  std::vector<std::filesystem::path> models;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--model") models.emplace_back(argv[i + 1]);
  }
  if (runs < 1) fail("--runs must be >= 1");
  if (models.empty()) models = {fixture("tiny-chat.gguf"), fixture("bench-chat.gguf")};
  report_setup(runs);
  for (const std::filesystem::path& model : models) report_ready(std::max(1, runs / 2), model);
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  using namespace ardimon::bench;
  return main_with_cleanup([&] {
    if (argc == 2 && std::string_view(argv[1]) == "--setup-child") return setup_child();
    return parent(argc, argv);
  });
}
