// What the benchmark programs share: a monotonic clock, medians, a
// temporary directory that removes itself, and the
// one-line figures ("name: value (target ...)") that scripts/bench collects.
// Benchmarks print measurements; they never judge them.
//
// Thread contract: everything here is used from a program's main thread,
// except now_ns(), which any thread may call.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ardimon::bench {

// Nanoseconds of the system-wide monotonic clock: comparable between the
// processes of one run (a parent and the child it starts).
inline std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double ms_between(std::int64_t start_ns, std::int64_t end_ns) {
  return static_cast<double>(end_ns - start_ns) / 1e6;
}

// The middle value (the mean of the two middle ones for an even count).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Times `run` `count` times and gives the median in milliseconds.
template <typename Run>
double median_ms(int count, Run&& run) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const std::int64_t start = now_ns();
    run();
    samples.push_back(ms_between(start, now_ns()));
  }
  return median(std::move(samples));
}

// One figure on its own line; `target` is free text such as ">= 0.98" or
// "info" for figures that only explain others.
inline void figure(const std::string& name, double value, const char* unit,
                   const std::string& target) {
  std::printf("%s: %.4g%s%s (target %s)\n", name.c_str(), value, *unit ? " " : "", unit,
              target.c_str());
  std::fflush(stdout);
}

// A note that explains a figure, on its own line, ignored by tools.
inline void note(const std::string& text) {
  std::printf("# %s\n", text.c_str());
  std::fflush(stdout);
}

// Ends the benchmark. It unwinds to main_with_cleanup, so temporary
// directories and child processes are cleaned up on the way out.
struct BenchFailure {
  std::string text;
};
[[noreturn]] inline void fail(const std::string& text) { throw BenchFailure{text}; }

// Runs a benchmark's main; a failure becomes a message and status 1.
template <typename Main>
int main_with_cleanup(Main&& main) {
  try {
    return main();
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "bench: %s\n", failure.text.c_str());
    return 1;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ardimon-bench-XXXXXX");
    if (!mkdtemp(pattern.data())) fail("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ardimon::bench
