// bench_documents: saving a 5 MB conversations document with write_document
// (temporary file, its flush to disk, rename, flush of the directory)
// against peers written in the same run into the same directory: a plain
// write of the same bytes without any flush, and the same steps as a save
// done by hand.
//
//   bench_documents [--runs N] [--bytes N]
//
// Single-threaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/unique_fd.h"
#include "bench/bench_support.h"
#include "records/documents.h"

namespace ardimon::bench {
namespace {

// A conversations document as the interface writes it: many conversations
// of Russian questions and longer answers.
std::string conversations_document(std::size_t at_least) {
  const std::string question =
      "Можно ли вернуть товар надлежащего качества без чека, если прошло "
      "десять дней с покупки?";
  const std::string answer =
      "Да. Покупатель вправе обменять или вернуть непродовольственный товар надлежащего качества "
      "в течение четырнадцати дней, не считая дня покупки. Отсутствие чека не лишает права "
      "ссылаться на свидетельские показания и другие доказательства покупки.\n\n";
  nlohmann::json conversations = nlohmann::json::array();
  std::size_t size = 0;
  for (int c = 0; size < at_least; ++c) {
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0; m < 10; ++m) {
      messages.push_back({{"role", "user"}, {"content", question}});
      messages.push_back({{"role", "assistant"}, {"content", answer + answer + answer}});
    }
    conversations.push_back({{"id", "c" + std::to_string(c)},
                             {"title", "Возврат товара " + std::to_string(c)},
                             {"messages", std::move(messages)}});
    size += 10 * (question.size() + 3 * answer.size() + 64);
  }
  return conversations.dump();
}

void must(bool ok, const char* what) {
  if (!ok) fail(what);
}

void write_plain(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  must(static_cast<bool>(fd), "open");
  must(::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

// The save's own steps, written out: write, flush, rename, flush the folder.
void write_durable(const std::filesystem::path& dir, std::string_view text) {
  const std::filesystem::path tmp = dir / "peer.json.tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    must(static_cast<bool>(fd), "open");
    must(::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
    must(::fsync(fd.get()) == 0, "fsync");
  }
  must(std::rename(tmp.c_str(), (dir / "peer.json").c_str()) == 0, "rename");
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  must(static_cast<bool>(folder) && ::fsync(folder.get()) == 0, "fsync dir");
}

int run(int argc, char** argv) {
  int runs = 20;
  std::size_t bytes = 5000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--bytes") bytes = static_cast<std::size_t>(std::atoll(argv[i + 1]));
  }
  if (runs < 1) fail("--runs must be >= 1");
  TempDir dir;
  FixedEnv env;
  env.data = dir.path();
  const std::string text = conversations_document(bytes);
  const std::filesystem::path plain = dir.path() / "plain.json";

  std::vector<double> saves, plains, durables;
  for (int i = 0; i < runs; ++i) {
    std::int64_t t = now_ns();
    if (auto saved = write_document(env, DocumentName::conversations, text); !saved) {
      fail(saved.error());
    }
    saves.push_back(ms_between(t, now_ns()));
    t = now_ns();
    write_plain(plain, text);
    plains.push_back(ms_between(t, now_ns()));
    t = now_ns();
    write_durable(dir.path(), text);
    durables.push_back(ms_between(t, now_ns()));
  }
  if (read_document(env, DocumentName::conversations).value_or("") != text) {
    fail("the saved document does not read back");
  }
  const double save = median(saves);
  const double plain_ms = median(plains);
  const double durable = median(durables);
  figure("document_save_ms", save, "ms", "info");
  figure("document_plain_write_ms", plain_ms, "ms", "info");
  figure("document_save_over_plain_write", save / plain_ms, "x", "info");
  figure("document_save_over_same_steps_by_hand", save / durable, "x", "info");
  figure("document_flush_share_by_hand", 100.0 * (durable - plain_ms) / durable, "%", "info");
  note("document: " + std::to_string(text.size()) + " bytes, median of " + std::to_string(runs) +
       " alternating saves; by hand = write, flush, rename, flush the folder");
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  return ardimon::bench::main_with_cleanup([&] { return ardimon::bench::run(argc, argv); });
}
