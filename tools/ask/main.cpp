// ardimon-ask: asks the chat model questions through the app's own answer
// path and prints one JSON line per question.
//
//   ardimon-ask --model PATH [--embed-model PATH] [--max-tokens N]
//               [--threads N] [--questions FILE] [QUESTION ...]
//
// Each question is a conversation of its own, answered as `generate` answers
// it: the question context with the model's rewrite, retrieval (by meaning
// too with --embed-model, once the passage vectors are built), the prompt
// with the built-in instruction texts and greedy sampling. A line holds
// "q", "answer", "sources" (the headings of the sections the prompt
// quoted), "prompt_tokens", "answer_tokens", "first_piece_ms" (null when
// the answer is empty) and "total_ms", both counted from the question's
// start; a question that fails gets "q" and "error" and makes the exit
// status 1. --questions reads JSON lines with a "q" each, asked before the
// questions of the command line. --threads sets the decode threads
// (ARDIMON_DECODE_THREADS). The vector cache and the profile (none) are
// those of a data folder under the system's temporary directory.
//
// Thread contract: a single-threaded program; the answer's events arrive on
// the calling thread.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/answer_env.h"
#include "base/app_state.h"
#include "base/env.h"
#include "inference/generation.h"
#include "inference/runtime.h"
#include "rag/embeddings.h"
#include "rag/knowledge_index.h"

namespace ardimon {
namespace {

constexpr const char* kUsage =
    "usage: ardimon-ask --model PATH [--embed-model PATH] [--max-tokens N] [--threads N]\n"
    "                   [--questions FILE] [QUESTION ...]\n";
// What the interface asks for unless the user chose otherwise.
constexpr std::uint32_t kDefaultMaxTokens = 1024;

struct Arguments {
  std::filesystem::path model;
  std::optional<std::filesystem::path> embed_model;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::optional<std::string> threads;
  std::vector<std::string> questions;
  std::optional<std::filesystem::path> questions_file;
};

std::optional<std::uint32_t> parse_count(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  bool has_model = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--model" && has_value) {
      args.model = argv[++i];
      has_model = true;
    } else if (arg == "--embed-model" && has_value) {
      args.embed_model = argv[++i];
    } else if (arg == "--max-tokens" && has_value) {
      auto count = parse_count(argv[++i]);
      if (!count) return std::nullopt;
      args.max_tokens = *count;
    } else if (arg == "--threads" && has_value) {
      auto count = parse_count(argv[++i]);
      if (!count || *count == 0) return std::nullopt;
      args.threads = std::to_string(*count);
    } else if (arg == "--questions" && has_value) {
      args.questions_file = argv[++i];
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      args.questions.push_back(arg);
    }
  }
  if (!has_model) return std::nullopt;
  return args;
}

// The "q" of each non-blank line.
std::expected<std::vector<std::string>, std::string> read_questions(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::vector<std::string> questions;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("q") || !record["q"].is_string()) {
      return std::unexpected(path.string() + ":" + std::to_string(number) +
                             ": not a JSON object with a text \"q\"");
    }
    questions.push_back(record["q"].get<std::string>());
  }
  return questions;
}

// What one answer's events tell: the quoted sections and when the first
// piece came.
struct AnswerEvents {
  std::chrono::steady_clock::time_point start;
  std::vector<std::string> sources;
  std::optional<std::int64_t> first_piece_ms;

  void receive(std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == kGenerationPassagesEvent) {
      sources.clear();
      for (const auto& source : payload) sources.push_back(source.value("heading", ""));
    } else if (name == kGenerationTokenEvent && !first_piece_ms) {
      first_piece_ms = milliseconds_since(start);
    }
  }

  static std::int64_t milliseconds_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 from)
        .count();
  }
};

// Model output may end inside a character when the budget cuts it.
std::string dump_line(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool load_models(const Arguments& args, const Env& env) {
  // llama.cpp's progress lines would bury the answers.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  if (auto started = init_backend(env.backend_dir()); !started) {
    std::cerr << "ardimon-ask: " << started.error() << "\n";
    return false;
  }
  auto model = load_model_file(args.model);
  if (!model) {
    std::cerr << "ardimon-ask: " << model.error() << "\n";
    return false;
  }
  auto slot = model_slot().lock();
  if (!slot) {
    std::cerr << "ardimon-ask: " << slot.error() << "\n";
    return false;
  }
  **slot = std::move(*model);
  if (!args.embed_model) return true;
  load_embedding_model(env, *args.embed_model);
  if (!is_embedding_model_loaded()) {
    std::cerr << "ardimon-ask: cannot load the embedding model " << *args.embed_model << "\n";
    return false;
  }
  // The app builds them in the background; every question here should be
  // ranked by meaning as well, so they are built before the first one.
  ensure_passage_vectors();
  if (!embedding_state().has_passage_vectors(knowledge_index().passages)) {
    std::cerr << "ardimon-ask: the passage vectors could not be built\n";
    return false;
  }
  return true;
}

int run(const Arguments& args) {
  std::vector<std::string> questions;
  if (args.questions_file) {
    auto read = read_questions(*args.questions_file);
    if (!read) {
      std::cerr << "ardimon-ask: " << read.error() << "\n";
      return 2;
    }
    questions = std::move(*read);
  }
  questions.insert(questions.end(), args.questions.begin(), args.questions.end());
  if (questions.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (args.threads) setenv("ARDIMON_DECODE_THREADS", args.threads->c_str(), 1);

  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    std::cerr << "ardimon-ask: no temporary directory: " << error.message() << "\n";
    return 1;
  }
  const auto system = make_system_env(false);
  FixedEnv env;
  env.data = temp / "ardimon-ask";
  env.backends = system->backend_dir();
  if (!load_models(args, env)) return 1;

  AnswerEvents events;
  AppState state([&events](std::string_view name, const nlohmann::ordered_json& payload) {
    events.receive(name, payload);
  });
  const GenerationEnv generation = app_generation_env(state, env, {});
  int status = 0;
  for (const std::string& question : questions) {
    events = AnswerEvents{std::chrono::steady_clock::now(), {}, std::nullopt};
    const GenerateRequest request{{ChatMessage{"user", question}}, args.max_tokens};
    auto answer = run_generation(request, generation);
    nlohmann::ordered_json line = {{"q", question}};
    if (!answer) {
      line["error"] = answer.error();
      status = 1;
    } else {
      line["answer"] = answer->text;
      line["sources"] = events.sources;
      line["prompt_tokens"] = answer->prompt_tokens;
      line["answer_tokens"] = answer->answer_tokens;
      line["first_piece_ms"] = events.first_piece_ms
                                   ? nlohmann::ordered_json(*events.first_piece_ms)
                                   : nlohmann::ordered_json(nullptr);
      line["total_ms"] = AnswerEvents::milliseconds_since(events.start);
    }
    std::cout << dump_line(line) << std::endl;
  }
  return status;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  auto args = ardimon::parse_arguments(argc, argv);
  if (!args) {
    std::cerr << ardimon::kUsage;
    return 2;
  }
  return ardimon::run(*args);
}
