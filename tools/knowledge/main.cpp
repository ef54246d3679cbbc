// ardimon-knowledge: a developer's view of the built-in knowledge table.
//
//   ardimon-knowledge stats
//   ardimon-knowledge search [--top N] [--embed-model PATH] QUERY [QUERY ...]
//   ardimon-knowledge eval FILE [--embed-model PATH]
//
// search prints what the answer path's retrieval returns, one JSON object
// per line, best first. eval reads JSON lines {"q": question, "expect":
// [texts]} and counts a question as found when one of its top three passages
// contains one of the expected texts; each question is the single query, as
// it is for an answer without a chat model to rewrite it. With --embed-model
// the passage vectors are cached in the system's temporary directory.
//
// Thread contract: a single-threaded program.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "inference/runtime.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/knowledge_index.h"
#include "rag/retrieval.h"

namespace ardimon {
namespace {

constexpr const char* kUsage =
    "usage: ardimon-knowledge stats\n"
    "       ardimon-knowledge search [--top N] [--embed-model PATH] QUERY [QUERY ...]\n"
    "       ardimon-knowledge eval FILE [--embed-model PATH]\n";

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::size_t top = kResultLength;
  std::optional<std::filesystem::path> embed_model;
};

std::optional<std::size_t> parse_count(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--top" && has_value) {
      auto top = parse_count(argv[++i]);
      if (!top) return std::nullopt;
      args.top = *top;
    } else if (arg == "--embed-model" && has_value) {
      args.embed_model = argv[++i];
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// Loads the embedding model the way the application does, with the vector
// cache kept under the temporary directory instead of the user's data.
bool prepare_embeddings(const std::optional<std::filesystem::path>& model) {
  if (!model) return true;
  // llama.cpp's progress lines would bury the results.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  if (auto started = init_backend(make_system_env()->backend_dir()); !started) {
    std::cerr << "ardimon-knowledge: " << started.error() << "\n";
    return false;
  }
  FixedEnv env;
  env.data = std::filesystem::temp_directory_path() / "ardimon-knowledge";
  load_embedding_model(env, *model);
  if (is_embedding_model_loaded()) return true;
  std::cerr << "ardimon-knowledge: cannot load the embedding model " << *model << "\n";
  return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int run_stats() {
  const KnowledgeIndex& index = knowledge_index();
  std::size_t bytes = 0;
  for (const BuiltinText& text : knowledge_documents()) bytes += text.size;
  std::cout << "documents: " << knowledge_documents().size() << "\n"
            << "passages: " << index.passages.size() << "\n"
            << "terms: " << index.term_weights.size() << "\n"
            << "bytes: " << bytes << "\n";
  if (index.passages.empty()) return 0;
  std::size_t shortest = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < index.passages.size(); ++i) {
    const std::size_t size = index.passages[i].text.size();
    if (size < index.passages[shortest].text.size()) shortest = i;
    if (size > index.passages[longest].text.size()) longest = i;
  }
  for (const auto& [label, i] : {std::pair{"shortest", shortest}, std::pair{"longest", longest}}) {
    std::cout << label << ": #" << i << ", " << index.passages[i].text.size() << " bytes, "
              << first_line(index.passages[i].text) << "\n";
  }
  return 0;
}

int run_search(const Arguments& args) {
  if (args.positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (!prepare_embeddings(args.embed_model)) return 1;
  const KnowledgeIndex& index = knowledge_index();
  for (const ScoredPassage& best : rank_builtin_passages(args.positional, args.top)) {
    nlohmann::ordered_json line = {
        {"index", best.index}, {"score", best.score}, {"text", index.passages[best.index].text}};
    std::cout << line.dump() << "\n";
  }
  return 0;
}

struct EvalCase {
  std::string question;
  std::vector<std::string> expected;
};

std::optional<std::vector<EvalCase>> read_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "ardimon-knowledge: cannot read " << path << "\n";
    return std::nullopt;
  }
  std::vector<EvalCase> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("q") || !json["q"].is_string() ||
        !json.contains("expect") || !json["expect"].is_array()) {
      std::cerr << "ardimon-knowledge: " << path << ":" << number << ": not a {q, expect} line\n";
      return std::nullopt;
    }
    EvalCase c{json["q"].get<std::string>(), {}};
    for (const auto& e : json["expect"]) {
      if (e.is_string()) c.expected.push_back(e.get<std::string>());
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

bool contains_any(const std::string& text, const std::vector<std::string>& expected) {
  for (const std::string& e : expected) {
    if (text.find(e) != std::string::npos) return true;
  }
  return false;
}

int run_eval(const Arguments& args) {
  if (args.positional.size() != 1) {
    std::cerr << kUsage;
    return 2;
  }
  auto cases = read_cases(args.positional[0]);
  if (!cases) return 1;
  if (!prepare_embeddings(args.embed_model)) return 1;
  const KnowledgeIndex& index = knowledge_index();
  std::size_t found = 0;
  for (const EvalCase& c : *cases) {
    const auto best = rank_builtin_passages({c.question}, kResultLength);
    bool hit = false;
    for (const ScoredPassage& p : best)
      hit = hit || contains_any(index.passages[p.index].text, c.expected);
    if (hit) {
      ++found;
      continue;
    }
    std::cout << "miss: " << c.question << "\n";
    for (const std::string& e : c.expected) std::cout << "  expected: " << e << "\n";
    for (const ScoredPassage& p : best) {
      std::cout << "  got #" << p.index << ": " << first_line(index.passages[p.index].text) << "\n";
    }
  }
  std::cout << found << " / " << cases->size() << "\n";
  return 0;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  using namespace ardimon;
  auto args = parse_arguments(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  if (args->command == "stats" && args->positional.empty()) return run_stats();
  if (args->command == "search") return run_search(*args);
  if (args->command == "eval") return run_eval(*args);
  std::cerr << kUsage;
  return 2;
}
