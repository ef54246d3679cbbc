// ardimon-knowledge: a developer's view of the built-in knowledge table.
//
//   ardimon-knowledge stats
//   ardimon-knowledge check [PACK]
//   ardimon-knowledge pack DIR VERSION OUT
//   ardimon-knowledge search [--top N] [--embed-model PATH] QUERY [QUERY ...]
//   ardimon-knowledge eval [--embed-model PATH] [--chat-model PATH [--rewrite-prompt FILE]]
//                          FILE [FILE ...]
//   ardimon-knowledge words QUERY
//   ardimon-knowledge tune FILE [FILE ...]
//
// check fails, naming each fault, unless every section of the built-in
// documents (or of the knowledge pack PACK, the check the program makes of a
// downloaded one) carries a well-formed date line and every document names
// the site its facts are checked on; the built-in documents must also name
// no past year's figure without an end day (undated_year_figures). pack writes the knowledge pack
// OUT from the documents DIR/*.md in name order and DIR/synonyms.txt when present, with version
// VERSION and the latest check day of its sections as its date; publish-models puts it beside the
// models.
//
// search prints what the answer path's retrieval returns, one JSON object
// per line, best first. eval reads JSON lines {"q": question, "expect":
// [texts]} and counts, for each file and in all, the questions whose first
// passage, or one of whose first three passages, contains one of the
// expected texts; a question with no expected text is off-topic and counts
// when it finds nothing. Each question is the single query, as it is for an
// answer without a chat model to rewrite it. With --chat-model each question
// is searched once more the way an answer to it alone is: the question and
// the model's rewrite of it (with the instruction of
// --rewrite-prompt instead of the built-in one when given), each rewrite
// printed with the milliseconds it took and their mean at the end; decode
// threads as ARDIMON_DECODE_THREADS sets them. words shows how the word
// ranking sees one question, nothing cut. tune searches the ranking
// constants that do best on the given questions (keep held-out files out). With --embed-model
// the passage vectors are cached in the system's temporary directory.
//
// Thread contract: a single-threaded program.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "inference/question_context.h"
#include "inference/runtime.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/knowledge_bounds.h"
#include "rag/knowledge_index.h"
#include "rag/knowledge_pack.h"
#include "rag/retrieval.h"
#include "rag/section_dates.h"

namespace ardimon {
namespace {

constexpr const char* kUsage =
    "usage: ardimon-knowledge stats\n"
    "       ardimon-knowledge check [PACK]\n"
    "       ardimon-knowledge pack DIR VERSION OUT\n"
    "       ardimon-knowledge search [--top N] [--embed-model PATH] QUERY [QUERY ...]\n"
    "       ardimon-knowledge eval [--embed-model PATH] [--chat-model PATH [--rewrite-prompt "
    "FILE]]\n"
    "                              FILE [FILE ...]\n"
    "       ardimon-knowledge words QUERY\n"
    "       ardimon-knowledge tune FILE [FILE ...]\n";

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::size_t top = kResultLength;
  std::optional<std::filesystem::path> embed_model;
  std::optional<std::filesystem::path> chat_model;
  std::optional<std::filesystem::path> rewrite_prompt;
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
    } else if (arg == "--chat-model" && has_value) {
      args.chat_model = argv[++i];
    } else if (arg == "--rewrite-prompt" && has_value) {
      args.rewrite_prompt = argv[++i];
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// Loads the embedding model the way the application does, with the vector
// cache kept under the temporary directory instead of the user's data.
// Starts llama.cpp once, for whichever model comes first.
bool start_backend() {
  if (backend_initialized()) return true;
  // llama.cpp's progress lines would bury the results.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  if (auto started = init_backend(make_system_env(false)->backend_dir()); !started) {
    std::cerr << "ardimon-knowledge: " << started.error() << "\n";
    return false;
  }
  return true;
}

bool prepare_embeddings(const std::optional<std::filesystem::path>& model) {
  if (!model) return true;
  if (!start_backend()) return false;
  FixedEnv env;
  env.data = std::filesystem::temp_directory_path() / "ardimon-knowledge";
  load_embedding_model(env, *model);
  if (is_embedding_model_loaded()) return true;
  std::cerr << "ardimon-knowledge: cannot load the embedding model " << *model << "\n";
  return false;
}

// Builds the passage vectors now: the application builds them in the
// background and searches by words until they are ready.
bool prepare_passage_vectors(const std::optional<std::filesystem::path>& model) {
  if (!model) return true;
  ensure_passage_vectors();
  if (embedding_state().has_passage_vectors(knowledge_index().passages)) return true;
  std::cerr << "ardimon-knowledge: cannot embed the passages with " << *model << "\n";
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

std::vector<std::string> builtin_documents() {
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  return documents;
}

int report_problems(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) std::cerr << "ardimon-knowledge: " << problem << "\n";
  if (!problems.empty()) return 1;
  std::cout << "ok\n";
  return 0;
}

// The whole of a regular file; a folder or a device is no text file (and
// reading a folder would throw from the stream).
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected("cannot read " + path.string() + ": " + ec.message());
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(path.string() +
                           " is a folder; give the knowledge pack's .json file (ardimon-knowledge "
                           "pack makes one from a folder)");
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(path.string() + " is not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The built-in documents are also held to name no past year's figure
// without an end day; a downloaded pack is not refused for that.
int check_builtin() {
  const std::vector<std::string> documents = builtin_documents();
  std::vector<std::string> problems = knowledge_problems(documents, local_today());
  const std::vector<std::string> undated = undated_year_figures(documents);
  problems.insert(problems.end(), undated.begin(), undated.end());
  return report_problems(problems);
}

int run_check(const Arguments& args) {
  if (args.positional.empty()) return check_builtin();
  if (args.positional.size() != 1) {
    std::cerr << kUsage;
    return 2;
  }
  auto text = read_whole(args.positional[0]);
  if (!text) return report_problems({text.error()});
  auto pack = parse_knowledge_pack(*text, knowledge_documents().size(), local_today());
  return report_problems(pack ? std::vector<std::string>{} : std::vector{pack.error()});
}

// The documents of `dir` in name order, and its synonym table if any.
std::expected<KnowledgePack, std::string> pack_from(const std::filesystem::path& dir,
                                                    std::uint64_t version) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
  }
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  std::ranges::sort(files);
  KnowledgePack pack;
  pack.version = version;
  // Control characters are taken out here as the program takes them out of
  // a downloaded pack, so the pack says what the program will use.
  for (const auto& file : files) {
    auto text = read_whole(file);
    if (!text) return std::unexpected(text.error());
    pack.documents.push_back({file.filename().string(), remove_control_characters(*text)});
  }
  if (std::filesystem::exists(dir / "synonyms.txt")) {
    auto synonyms = read_whole(dir / "synonyms.txt");
    if (!synonyms) return std::unexpected(synonyms.error());
    pack.synonyms = remove_control_characters(*synonyms);
  }
  std::vector<std::string> texts;
  for (const KnowledgePackDocument& document : pack.documents) texts.push_back(document.text);
  const std::optional<CalendarDate> latest = latest_check_date(texts);
  if (!latest) return std::unexpected("no dated section in " + dir.string());
  pack.date = *latest;
  return pack;
}

int run_pack(const Arguments& args) {
  std::optional<std::size_t> version;
  if (args.positional.size() == 3) version = parse_count(args.positional[1]);
  if (!version) {
    std::cerr << kUsage;
    return 2;
  }
  auto pack = pack_from(args.positional[0], *version);
  if (!pack) return report_problems({pack.error()});
  const std::string text = encode_knowledge_pack(*pack);
  // The pack is checked as the program will check it before it is written;
  // a check day after today (a typo) is refused here already.
  if (auto read = parse_knowledge_pack(text, knowledge_documents().size(), local_today()); !read) {
    return report_problems({read.error()});
  }
  const std::filesystem::path out = args.positional[2];
  const std::filesystem::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return report_problems({"cannot write " + temporary.string()});
  }
  std::error_code ec;
  std::filesystem::rename(temporary, out, ec);
  if (ec) return report_problems({"cannot write " + out.string() + ": " + ec.message()});
  return report_problems({});
}

int run_search(const Arguments& args) {
  if (args.positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (!prepare_embeddings(args.embed_model) || !prepare_passage_vectors(args.embed_model)) return 1;
  const KnowledgeIndex& index = knowledge_index();
  for (const ScoredPassage& best : rank_knowledge_passages(index, args.positional, args.top)) {
    nlohmann::ordered_json line = {
        {"index", best.index}, {"score", best.score}, {"text", index.passages[best.index].text}};
    std::cout << line.dump() << "\n";
  }
  return 0;
}

// The word ranking of one question with nothing cut: its words with their
// weights, then the passages with score and coverage.
int run_words(const Arguments& args) {
  if (args.positional.size() != 1) {
    std::cerr << kUsage;
    return 2;
  }
  const KnowledgeIndex& built = knowledge_index();
  KnowledgeIndex index = built;
  index.words.constants.min_coverage = 0.0f;
  index.words.constants.near_best = 0.0f;
  const std::vector<std::string> words = query_words(index, args.positional[0]);
  for (const std::string& word : words) {
    const auto weight = index.term_weights.find(word);
    std::cout << "word " << word << ": "
              << (weight == index.term_weights.end() ? "unknown" : std::to_string(weight->second))
              << "\n";
  }
  for (const RankedPassage& ranked : rank_words(index, words, args.top)) {
    std::printf("%.3f (covers %.2f, %zu words) #%zu %s\n", ranked.score, ranked.coverage,
                ranked.words_matched, ranked.index, index.passages[ranked.index].heading.c_str());
  }
  return 0;
}

struct EvalCase {
  std::string question;
  std::vector<std::string> expected;  // none: an off-topic question that must find nothing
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

struct Tally {
  std::size_t questions = 0;
  std::size_t first = 0;        // the expected section came first
  std::size_t first_three = 0;  // ... or among the first three
  std::size_t declined = 0;     // ... or nothing was found at all
  std::size_t off_topic = 0;
  std::size_t rejected = 0;  // off-topic questions that found nothing

  void add(const Tally& other) {
    questions += other.questions;
    first += other.first;
    first_three += other.first_three;
    declined += other.declined;
    off_topic += other.off_topic;
    rejected += other.rejected;
  }
};

std::string share(std::size_t part, std::size_t whole) {
  char text[64];
  std::snprintf(text, sizeof text, "%zu / %zu (%.1f %%)", part, whole,
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void print_found(const KnowledgeIndex& index, const std::vector<ScoredPassage>& best) {
  for (const ScoredPassage& p : best) {
    std::cout << "  got #" << p.index << ": " << first_line(index.passages[p.index].text) << "\n";
  }
}

// One way of searching: its name and the ranking it gives a question.
struct SearchMode {
  std::string name;
  std::function<std::vector<ScoredPassage>(const std::string&)> rank;
};

// Ranks every question of one file and prints the ones that went wrong.
Tally evaluate(const KnowledgeIndex& index, const std::vector<EvalCase>& cases,
               const SearchMode& mode) {
  Tally tally;
  for (const EvalCase& c : cases) {
    const auto best = mode.rank(c.question);
    if (c.expected.empty()) {
      ++tally.off_topic;
      if (best.empty()) {
        ++tally.rejected;
        continue;
      }
      std::cout << "off-topic found (" << mode.name << "): " << c.question << "\n";
      print_found(index, best);
      continue;
    }
    ++tally.questions;
    if (best.empty()) ++tally.declined;
    std::optional<std::size_t> rank;
    for (std::size_t i = 0; i < best.size() && !rank; ++i) {
      if (contains_any(index.passages[best[i].index].text, c.expected)) rank = i;
    }
    if (rank == 0) ++tally.first;
    if (rank) {
      ++tally.first_three;
      continue;
    }
    std::cout << "miss (" << mode.name << "): " << c.question << "\n";
    for (const std::string& e : c.expected) std::cout << "  expected: " << e << "\n";
    print_found(index, best);
  }
  return tally;
}

std::string tally_lines(const std::string& label, const Tally& tally) {
  std::string lines;
  if (tally.questions > 0) {
    lines += label + ": first place " + share(tally.first, tally.questions) + ", first three " +
             share(tally.first_three, tally.questions) + ", found nothing " +
             share(tally.declined, tally.questions) + "\n";
  }
  if (tally.off_topic > 0) {
    lines += label + ": off-topic found nothing " + share(tally.rejected, tally.off_topic) + "\n";
  }
  return lines;
}

// No embedding model: words alone.
class NoEmbeddings final : public EmbeddingSide {
 public:
  bool is_loaded() override { return false; }
  std::optional<std::vector<float>> embed_query(std::string_view) override { return std::nullopt; }
  bool has_passage_vectors() override { return false; }
  std::optional<std::vector<float>> similarities(const std::vector<float>&) override {
    return std::nullopt;
  }
};

// The chat model's rewrites of every question, made once each and timed.
class Rewrites {
 public:
  Rewrites(llama_model* model, PromptTexts texts) : model_(model), texts_(std::move(texts)) {}

  // The queries an answer with `question` as its one user turn searches.
  std::vector<std::string> queries(const std::string& question) {
    auto found = made_.find(question);
    if (found == made_.end()) found = made_.emplace(question, make(question)).first;
    std::vector<std::string> queries{question};
    if (!found->second.empty()) queries.push_back(found->second);
    return queries;
  }

  std::string summary() const {
    char text[128];
    std::snprintf(text, sizeof text, "rewrites: %zu, mean %.0f ms, longest %.0f ms\n", count_,
                  count_ == 0 ? 0.0 : total_ms_ / static_cast<double>(count_), longest_ms_);
    return text;
  }

 private:
  std::string make(const std::string& question) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ChatMessage> turn{{"user", question}};
    std::vector<std::string> made = build_retrieval_queries(turn, model_, texts_);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++count_;
    total_ms_ += ms;
    longest_ms_ = std::max(longest_ms_, ms);
    std::string rewrite = made.size() > 1 ? made.back() : std::string();
    std::printf("rewrite (%.0f ms): %s => %s\n", ms, question.c_str(), rewrite.c_str());
    return rewrite;
  }

  llama_model* model_;
  PromptTexts texts_;
  std::map<std::string, std::string> made_;
  std::size_t count_ = 0;
  double total_ms_ = 0.0;
  double longest_ms_ = 0.0;
};

std::optional<LlamaModelPtr> load_chat_model(const std::filesystem::path& path) {
  if (!start_backend()) return std::nullopt;
  auto model = load_model_file(path);
  if (!model) {
    std::cerr << "ardimon-knowledge: " << model.error() << "\n";
    return std::nullopt;
  }
  return std::move(*model);
}

// The built-in prompt texts, the rewrite's instruction read from `path`
// when given.
std::optional<PromptTexts> rewrite_texts(const std::optional<std::filesystem::path>& path) {
  PromptTexts texts = builtin_prompt_texts();
  if (!path) return texts;
  std::ifstream in(*path);
  if (!in) {
    std::cerr << "ardimon-knowledge: cannot read " << path->string() << "\n";
    return std::nullopt;
  }
  texts.sys_query_rewrite.assign(std::istreambuf_iterator<char>(in), {});
  return texts;
}

// Each file by words alone and, with --embed-model, by words and meaning
// once every passage vector is ready; each question is the single query, as
// it is for an answer without a chat model to rewrite it. With --chat-model,
// the last way of searching once more with the model's rewrite.
int run_eval(const Arguments& args) {
  if (args.positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<std::pair<std::string, std::vector<EvalCase>>> files;
  for (const std::string& path : args.positional) {
    auto cases = read_cases(path);
    if (!cases) return 1;
    files.emplace_back(std::filesystem::path(path).filename().string(), std::move(*cases));
  }
  if (!prepare_embeddings(args.embed_model) || !prepare_passage_vectors(args.embed_model)) return 1;
  const KnowledgeIndex& index = knowledge_index();
  NoEmbeddings no_embeddings;
  ProcessEmbeddings process_embeddings(index);
  std::vector<SearchMode> modes = {{"words", [&](const std::string& question) {
                                      return rank_passages(index, no_embeddings, {question});
                                    }}};
  EmbeddingSide& embeddings = args.embed_model ? static_cast<EmbeddingSide&>(process_embeddings)
                                               : static_cast<EmbeddingSide&>(no_embeddings);
  if (args.embed_model) {
    modes.push_back({"words + meaning", [&](const std::string& question) {
                       return rank_passages(index, embeddings, {question});
                     }});
  }
  std::optional<LlamaModelPtr> chat;
  std::optional<Rewrites> rewrites;
  if (args.chat_model) {
    auto texts = rewrite_texts(args.rewrite_prompt);
    if (!texts) return 1;
    chat = load_chat_model(*args.chat_model);
    if (!chat) return 1;
    rewrites.emplace(chat->get(), std::move(*texts));
    modes.push_back({modes.back().name + " + rewrite", [&](const std::string& question) {
                       return rank_passages(index, embeddings, rewrites->queries(question));
                     }});
  }
  Tally total;
  std::string summary;
  for (const SearchMode& mode : modes) {
    total = {};
    for (const auto& [name, cases] : files) {
      const Tally tally = evaluate(index, cases, mode);
      summary += tally_lines(name + " [" + mode.name + "]", tally);
      total.add(tally);
    }
  }
  std::cout << summary;
  if (rewrites) std::cout << rewrites->summary();
  // The last two lines, of the last way of searching, are what scripts read.
  std::cout << "first three: " << total.first_three << " / " << total.questions << "\n"
            << "off-topic found nothing: " << total.rejected << " / " << total.off_topic << "\n";
  return 0;
}

// What tuning maximises: the share of questions with their section in the
// first three, half the share with it first, and the share of off-topic
// questions that find nothing up to kEnoughRejected: past it, finding the
// right section matters more than turning one more question away.
constexpr double kEnoughRejected = 0.95;

double tuning_score(const std::vector<std::string>& documents, const std::string& synonyms,
                    const RankingConstants& constants, const std::vector<EvalCase>& cases) {
  const KnowledgeIndex index = build_knowledge_index(documents, synonyms, constants);
  NoEmbeddings embeddings;
  std::size_t questions = 0, first = 0, first_three = 0, off_topic = 0, rejected = 0;
  for (const EvalCase& c : cases) {
    const auto best = rank_passages(index, embeddings, {c.question}, kResultLength);
    if (c.expected.empty()) {
      ++off_topic;
      rejected += best.empty() ? 1 : 0;
      continue;
    }
    ++questions;
    for (std::size_t i = 0; i < best.size(); ++i) {
      if (!contains_any(index.passages[best[i].index].text, c.expected)) continue;
      first += i == 0 ? 1 : 0;
      ++first_three;
      break;
    }
  }
  const auto share = [](std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  };
  return share(first_three, questions) + 0.5 * share(first, questions) +
         std::min(share(rejected, off_topic), kEnoughRejected);
}

// Coordinate search over the ranking constants on the given questions: each
// constant in turn takes the value of its candidates that scores best, until
// a round changes nothing. Prints the constants it ends with.
int run_tune(const Arguments& args) {
  if (args.positional.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<EvalCase> cases;
  for (const std::string& path : args.positional) {
    auto read = read_cases(path);
    if (!read) return 1;
    cases.insert(cases.end(), read->begin(), read->end());
  }
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  const std::string synonyms = builtin_synonyms();
  struct Knob {
    const char* name;
    float RankingConstants::*field;
    std::vector<float> candidates;
  };
  // enough_words is a count: searched after the others, over a few values.
  const std::vector<std::size_t> enough_words = {2, 3, 4, 100};
  const std::vector<Knob> knobs = {
      {"k1", &RankingConstants::k1, {0.6f, 0.9f, 1.2f, 1.5f, 2.0f}},
      {"b", &RankingConstants::b, {0.3f, 0.5f, 0.6f, 0.75f, 0.9f}},
      {"heading_weight", &RankingConstants::heading_weight, {1.0f, 2.0f, 3.0f, 4.0f, 6.0f}},
      {"asked_weight", &RankingConstants::asked_weight, {1.0f, 2.0f, 3.0f, 4.0f}},
      {"synonym_weight", &RankingConstants::synonym_weight, {0.4f, 0.6f, 0.8f, 1.0f}},
      {"prefix_weight", &RankingConstants::prefix_weight, {0.0f, 0.2f, 0.4f, 0.6f}},
      {"unknown_share", &RankingConstants::unknown_share, {0.25f, 0.5f, 0.75f, 1.0f}},
      {"min_coverage", &RankingConstants::min_coverage, {0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
      {"near_best", &RankingConstants::near_best, {0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
  };
  RankingConstants constants;
  double best = tuning_score(documents, synonyms, constants, cases);
  std::printf("start: %.4f\n", best);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Knob& knob : knobs) {
      for (float value : knob.candidates) {
        RankingConstants trial = constants;
        trial.*knob.field = value;
        const double score = tuning_score(documents, synonyms, trial, cases);
        if (score <= best + 1e-9) continue;
        best = score;
        constants = trial;
        changed = true;
        std::printf("%s = %.2f: %.4f\n", knob.name, value, score);
      }
    }
    for (std::size_t value : enough_words) {
      RankingConstants trial = constants;
      trial.enough_words = value;
      const double score = tuning_score(documents, synonyms, trial, cases);
      if (score <= best + 1e-9) continue;
      best = score;
      constants = trial;
      changed = true;
      std::printf("enough_words = %zu: %.4f\n", value, score);
    }
  }
  std::printf("enough_words = %zu\n", constants.enough_words);
  for (const Knob& knob : knobs) std::printf("%s = %.2f\n", knob.name, constants.*knob.field);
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
  if (args->command == "check") return run_check(*args);
  if (args->command == "pack") return run_pack(*args);
  if (args->command == "search") return run_search(*args);
  if (args->command == "eval") return run_eval(*args);
  if (args->command == "words") return run_words(*args);
  if (args->command == "tune") return run_tune(*args);
  std::cerr << kUsage;
  return 2;
}
