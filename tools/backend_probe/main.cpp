// ardimon-backend-probe: starts llama.cpp as the app does (the backends
// shipped beside the program, when the build loads them from files), loads a
// chat model and decodes a short greedy answer to one question.
//
//   ardimon-backend-probe [--backends DIR] [--tokens N] MODEL
//   ardimon-backend-probe --trial chat|embedding [--backends DIR] [--] MODEL
//
// Prints "backend: " + the file each backend was loaded from (none for a
// build that links them in), then "answer: " + the decoded text. --backends
// loads from DIR instead of the program's own backend folder. Exits 1 with
// the failure on standard error.
//
// --trial is the app's trial of a new model file (trial_process.h): the file
// is loaded and checked as the slot would use it, and one verdict line is
// printed; exit status 0 when it passed, 1 when it was refused. A file that
// makes llama.cpp abort ends this process instead of the app.
//
// Thread contract: a single-threaded program apart from llama.cpp's threads.
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <llama.h>

#include "base/env.h"
#include "inference/runtime.h"
#include "inference/trial_process.h"

namespace ardimon {
namespace {

constexpr const char* kUsage =
    "usage: ardimon-backend-probe [--backends DIR] [--tokens N] MODEL\n"
    "       ardimon-backend-probe --trial chat|embedding [--backends DIR] [--] MODEL\n";
constexpr const char* kQuestion = "Можно ли вернуть куртку, если она не подошла по размеру?";

struct Arguments {
  std::optional<std::filesystem::path> backends;
  int tokens = 8;
  std::optional<ModelRole> trial;
  std::filesystem::path model;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  bool only_model = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (only_model || !flag.starts_with("--")) {
      if (!args.model.empty()) return std::nullopt;
      args.model = argv[i];
    } else if (flag == "--") {
      only_model = true;
    } else if (flag == "--trial" && has_value) {
      const std::string_view role = argv[++i];
      if (role != "chat" && role != "embedding") return std::nullopt;
      args.trial = role == "chat" ? ModelRole::chat : ModelRole::embedding;
    } else if (flag == "--backends" && has_value) {
      args.backends = argv[++i];
    } else if (flag == "--tokens" && has_value) {
      const std::string_view value = argv[++i];
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), args.tokens);
      if (error != std::errc() || end != value.data() + value.size() || args.tokens < 1) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (args.model.empty()) return std::nullopt;
  return args;
}

// llama.cpp names the file of each backend it loads in an informational
// line; the rest of its log stays quiet.
void print_loaded_backends(ggml_log_level, const char* text, void*) {
  constexpr std::string_view kLoaded = "loaded ";
  const std::string_view line = text;
  const auto at = line.find(kLoaded);
  if (at == std::string_view::npos || line.find(" backend from ") == std::string_view::npos) return;
  std::printf("backend: %.*s", static_cast<int>(line.size() - at), line.data() + at);
  if (!line.ends_with('\n')) std::printf("\n");
}

std::expected<std::string, std::string> answer(llama_model* model, int tokens) {
  auto prompt = tokenize(model, kQuestion, Markers::as_text);
  if (!prompt) return std::unexpected(prompt.error());
  auto ctx = new_context(model, 256);
  if (!ctx) return std::unexpected(ctx.error());
  TokenBatch batch = batch_new(256);
  if (auto decoded = decode_prompt(*ctx, batch, *prompt); !decoded) {
    return std::unexpected(decoded.error());
  }
  SamplerChain chain;
  chain.add(llama_sampler_init_greedy());
  PieceDecoder decoder;
  std::string text;
  auto position = static_cast<llama_pos>(prompt->size());
  std::int32_t index = batch.size() - 1;
  for (int i = 0; i < tokens; ++i) {
    const llama_token token = chain.sample(*ctx, index);
    if (is_end_of_generation(model, token)) break;
    auto piece = token_piece(model, token, decoder);
    if (!piece) return std::unexpected(piece.error());
    text += *piece;
    batch_clear(batch);
    if (auto added = batch_add(batch, token, position++, true); !added) {
      return std::unexpected(added.error());
    }
    if (auto decoded = decode(*ctx, batch); !decoded) return std::unexpected(decoded.error());
    index = 0;
  }
  return text;
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "ardimon-backend-probe: %s\n", reason.c_str());
  return 1;
}

// A trial's standard error is kept for the user's «Подробнее»: only
// llama.cpp's warnings and errors go there.
void print_problems(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// A trial outlives no app that asked for it: one killed in the middle of a
// trial takes the trial with it, rather than leave it reading a ".part" the
// next start deletes.
void end_with_the_parent() {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

int trial(const std::filesystem::path& model, ModelRole role) {
  end_with_the_parent();
  auto verdict = run_trial(model, role);
  const std::string line = trial_verdict_line(verdict);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return verdict ? 0 : 1;
}

int run(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  llama_log_set(args->trial ? print_problems : print_loaded_backends, nullptr);
  const auto backends = args->backends ? args->backends : make_system_env(false)->backend_dir();
  if (auto started = init_backend(backends); !started) return fail(started.error());
  if (args->trial) return trial(args->model, *args->trial);
  auto model = load_model_file_cpu_only(args->model);
  if (!model) return fail(model.error());
  auto text = answer(model->get(), args->tokens);
  if (!text) return fail(text.error());
  std::printf("answer: %s\n", text->c_str());
  return 0;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) { return ardimon::run(argc, argv); }
