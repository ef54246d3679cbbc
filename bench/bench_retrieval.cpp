// bench_retrieval: the retrieval side of an answer.
//
//   words    one retrieve_passages call with three queries over the built-in
//            index, no embedding model; and the ranking with passage and
//            query vectors already in memory
//   index    the index build on first use: unscrambling the built-in
//            documents and build_knowledge_index over them
//   embed    (needs --embed FILE) retrieve_passages with the embedding model
//            loaded and the passage vectors in memory; the vector cache read
//            against recomputing every passage vector
//
//   bench_retrieval [--section words|index|embed] [--embed FILE] [--runs N] [--suffix S]
//
// --suffix is appended to every figure's name ("_e5" for the full-size
// embedding shape).
//
// Single-threaded.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "bench/bench_models.h"
#include "bench/bench_support.h"
#include "inference/runtime.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/knowledge_index.h"
#include "rag/retrieval.h"
#include "rag/vector_cache.h"

namespace ardimon::bench {
namespace {

// What Part of the answer path hands retrieval for a typical question: the
// question, a joined follow-up and a rewrite.
const std::vector<std::string> kQueries{
    "Можно ли вернуть товар без чека?",
    "Купил куртку, не подошла по размеру\nМожно ли вернуть товар без чека?",
    "возврат товара надлежащего качества без чека сроки",
};

// A common width of small sentence-embedding models.
constexpr std::size_t kVectorWidth = 384;

struct Options {
  std::string section;  // empty: words and index
  std::optional<std::filesystem::path> embed;
  int runs = 200;
  std::string suffix;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--section") options.section = argv[i + 1];
    if (flag == "--embed") options.embed = argv[i + 1];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--suffix") options.suffix = argv[i + 1];
  }
  if (options.runs < 1) fail("--runs must be >= 1");
  return options;
}

std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kVectorWidth);
  float sum = 0;
  for (float& x : v) {
    x = normal(random);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

// Passage vectors held in memory and query vectors computed up front: what
// is left is the ranking itself (keyword scan, dot products, fusion).
class VectorsInMemory final : public EmbeddingSide {
 public:
  explicit VectorsInMemory(std::size_t passages) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < passages; ++i) passages_.push_back(unit_vector(random));
  }
  bool is_loaded() override { return true; }
  // Each query lands on a passage of its own, so the meaning side has
  // candidates to rank and fuse.
  std::optional<std::vector<float>> embed_query(std::string_view query) override {
    return passages_[std::hash<std::string_view>{}(query) % passages_.size()];
  }
  bool has_passage_vectors() override { return true; }
  std::optional<std::vector<float>> similarities(const std::vector<float>& query) override {
    std::vector<float> table;
    table.reserve(passages_.size());
    for (const std::vector<float>& passage : passages_) table.push_back(similarity(query, passage));
    return table;
  }

 private:
  VectorList passages_;
};

void report_words(const Options& options) {
  const KnowledgeIndex& index = knowledge_index();
  note("retrieval: " + std::to_string(index.passages.size()) + " passages, " +
       std::to_string(index.term_weights.size()) + " terms, 3 queries");
  if (retrieve_passages(kQueries).empty()) fail("the queries found no passage");
  figure("retrieval_three_queries_words_ms",
         median_ms(options.runs, [] { retrieve_passages(kQueries); }), "ms", "< 2");
  // A question as people type it: synonyms and word forms to expand.
  const std::vector<std::string> everyday{"заказал на озоне передумал можно вернуть деньги"};
  if (retrieve_passages(everyday).empty()) fail("the everyday question found no passage");
  figure("retrieval_everyday_question_words_ms",
         median_ms(options.runs, [&] { retrieve_passages(everyday); }), "ms", "< 2");
  VectorsInMemory vectors(index.passages.size());
  figure("retrieval_three_queries_vectors_in_memory_ms",
         median_ms(options.runs, [&] { retrieve_passages_with(index, vectors, kQueries); }), "ms",
         "< 2");
  note("vectors in memory: " + std::to_string(kVectorWidth) +
       " floats per passage, query vectors given; the query embeddings are timed under embed");
}

std::vector<std::string> builtin_documents() {
  std::vector<std::string> documents;
  for (const BuiltinText& text : knowledge_documents()) documents.push_back(unscramble_text(text));
  return documents;
}

void report_index(const Options& options) {
  const std::int64_t start = now_ns();
  knowledge_index();
  const double first_call = ms_between(start, now_ns());
  const int runs = std::max(1, options.runs / 10);
  const double unscramble = median_ms(runs, [] { builtin_documents(); });
  const std::vector<std::string> documents = builtin_documents();
  const std::string synonyms = builtin_synonyms();
  const double build = median_ms(runs, [&] { build_knowledge_index(documents, synonyms); });
  figure("index_build_first_use_ms", unscramble + build, "ms", "< 50");
  figure("index_build_unscramble_ms", unscramble, "ms", "info");
  figure("index_build_knowledge_index_ms", build, "ms", "info");
  figure("index_first_knowledge_index_call_ms", first_call, "ms", "info");
}

void report_embed(const Options& options) {
  if (!options.embed) fail("the embed section needs --embed FILE");
  if (auto started = init_backend(make_system_env(false)->backend_dir()); !started) {
    fail(started.error());
  }
  TempDir data;
  FixedEnv env;
  env.data = data.path();
  load_embedding_model(env, *options.embed);
  if (!is_embedding_model_loaded()) fail("the embedding model did not load");
  const KnowledgeIndex& index = knowledge_index();

  const std::int64_t build_start = now_ns();
  ensure_passage_vectors();
  const double first_build = ms_between(build_start, now_ns());
  if (!embedding_state().similarities(*embed_text("налог", true), index.passages)) {
    fail("no passage vectors were built");
  }
  const int runs = std::max(5, options.runs / 10);
  figure("retrieval_three_queries_embedded_ms" + options.suffix,
         median_ms(runs, [] { retrieve_passages(kQueries); }), "ms", "< 2");
  figure("retrieval_three_query_embeddings_alone_ms" + options.suffix,
         median_ms(runs,
                   [] {
                     for (const std::string& query : kQueries) embed_text(query, true);
                   }),
         "ms", "info");

  const std::optional<VectorCacheLocation> location = embedding_state().cache_location();
  if (!location || !std::filesystem::exists(location->path)) fail("no vector cache was written");
  const std::uint32_t dimension = embedding_state().dimension();
  const PassageEmbedder embed = [](std::span<const Passage> all) {
    return embedding_state().embed_passages(all);
  };
  const PassageEmbedder refuse = [](std::span<const Passage>) -> std::optional<VectorList> {
    fail("the cache was not accepted");
  };
  // Built in the background after the model loads; questions meanwhile go by words.
  figure("vector_build_ms" + options.suffix, first_build, "ms", "info");
  // Five at the default --runs; a full-size model embeds every passage for
  // minutes, so below 40 runs the first build above is the only one.
  const int cache_runs = std::clamp(options.runs / 40, 0, 5);
  if (cache_runs == 0) return;
  const double recompute = median_ms(cache_runs, [&] {
    if (!load_or_build_vectors(index.passages, std::nullopt, dimension, embed)) fail("embedding");
  });
  const double read = median_ms(cache_runs, [&] {
    if (!load_or_build_vectors(index.passages, location, dimension, refuse)) fail("cache read");
  });
  figure("vector_cache_read_speedup" + options.suffix, recompute / read, "x", ">= 20");
  figure("vector_cache_read_ms" + options.suffix, read, "ms", "info");
  figure("vector_cache_recompute_ms" + options.suffix, recompute, "ms", "info");
  note("vector cache" + options.suffix + ": " + std::to_string(index.passages.size()) +
       " passages of " + std::to_string(dimension) + " floats");
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  quiet_llama_log();
  // The index first: its first call is the build on first use.
  if (options.section.empty() || options.section == "index") report_index(options);
  if (options.section.empty() || options.section == "words") report_words(options);
  if (options.section == "embed") report_embed(options);
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  return ardimon::bench::main_with_cleanup([&] { return ardimon::bench::run(argc, argv); });
}
