// bench_generation: the answer path on the benchmark chat model.
//
//   1. Tokens per second of run_generation's sampling loop against a minimal
//      loop written directly on llama.h with the same sampler chain, prompt,
//      model and token count; runs alternate and the medians are compared.
//   2. Time to the first piece of an answer, split into its parts by running
//      the same functions in sequence from the outside.
//
//   bench_generation [--section loop|first-piece] [--runs N] [--tokens N] [--embed FILE]
//
// Without --section both run. --embed loads an embedding model so that the
// retrieval inside the first piece ranks by meaning as well as by words.
//
// Single-threaded apart from llama.cpp's own threads.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "base/app_state.h"
#include "base/env.h"
#include "bench/bench_models.h"
#include "bench/bench_support.h"
#include "inference/generation.h"
#include "inference/prompt.h"
#include "inference/question_context.h"
#include "inference/runtime.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/retrieval.h"

namespace ardimon::bench {
namespace {

const char* const kQuestion =
    "Купил куртку неделю назад, она не подошла по размеру. Могу ли я вернуть её в магазин и "
    "получить деньги, если чек потерялся?";

struct Options {
  std::string section;  // empty: all
  int runs = 8;
  std::uint32_t tokens = 128;
  std::optional<std::filesystem::path> embed;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--tokens") options.tokens = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (flag == "--section") options.section = argv[i + 1];
    if (flag == "--embed") options.embed = argv[i + 1];
  }
  if (options.runs < 1 || options.tokens < 2) fail("--runs must be >= 1 and --tokens >= 2");
  return options;
}

// ---- the reference: llama.h and nothing else -------------------------------

struct ReferenceRun {
  std::vector<llama_token> tokens;   // sampled, in order
  std::vector<std::int64_t> stamps;  // one per token, once its piece is taken
};

std::vector<llama_token> reference_tokenize(const llama_vocab* vocab, const std::string& text) {
  const auto length = static_cast<std::int32_t>(text.size());
  const std::int32_t needed = -llama_tokenize(vocab, text.data(), length, nullptr, 0, false, true);
  std::vector<llama_token> tokens(static_cast<std::size_t>(needed));
  llama_tokenize(vocab, text.data(), length, tokens.data(), needed, false, true);
  return tokens;
}

llama_sampler* reference_chain(const llama_model* model, std::optional<std::uint32_t> seed) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  llama_sampler* chain = llama_sampler_chain_init(params);
  llama_sampler_chain_add(
      chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 256, 1.1f, 0.0f, 0.0f));
  const char* breakers[] = {"\n"};
  // The whole trained context as the penalty range: this llama.cpp reads -1
  // as 0, which would switch DRY off, so ours passes the length itself.
  llama_sampler_chain_add(
      chain,
      llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2, llama_model_n_ctx_train(model), breakers, 1));
  if (!seed) {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return chain;
  }
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7f));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(*seed));
  return chain;
}

ReferenceRun reference_answer(llama_model* model, const std::string& prompt,
                              std::uint32_t max_tokens, std::optional<std::uint32_t> seed) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::vector<llama_token> prompt_tokens = reference_tokenize(vocab, prompt);
  const auto n = static_cast<std::int32_t>(prompt_tokens.size());
  const std::uint32_t size = std::max<std::uint32_t>(n + max_tokens + 64, 2048);

  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = size;
  cparams.n_batch = size;
  llama_context* ctx = llama_init_from_model(model, cparams);
  if (!ctx) fail("reference: no context");
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(size), 0, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    batch.token[i] = prompt_tokens[i];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i == n - 1;
  }
  batch.n_tokens = n;
  if (llama_decode(ctx, batch) != 0) fail("reference: prompt decode failed");
  llama_sampler* chain = reference_chain(model, seed);

  ReferenceRun run;
  run.tokens.reserve(max_tokens);
  run.stamps.reserve(max_tokens);
  std::string text;
  char piece[256];
  std::int32_t index = n - 1;
  llama_pos position = n;
  for (std::uint32_t i = 0; i < max_tokens; ++i) {
    const llama_token token = llama_sampler_sample(chain, ctx, index);
    if (llama_vocab_is_eog(vocab, token)) break;
    const std::int32_t length = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
    if (length < 0) fail("reference: piece does not fit");
    text.append(piece, static_cast<std::size_t>(length));
    run.tokens.push_back(token);
    run.stamps.push_back(now_ns());
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = position++;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    if (llama_decode(ctx, batch) != 0) fail("reference: decode failed");
    index = 0;
  }
  llama_sampler_free(chain);
  llama_batch_free(batch);
  llama_free(ctx);
  return run;
}

// ---- ours -------------------------------------------------------------------

struct OurRun {
  std::vector<std::int64_t> stamps;  // one per generation-token event
  std::string answer;
};

OurRun our_answer(const Env& env, const PromptTexts& texts, const GenerateRequest& request) {
  OurRun run;
  run.stamps.reserve(request.max_tokens);
  AppState state([&run](std::string_view name, const nlohmann::ordered_json&) {
    if (name == kGenerationTokenEvent) run.stamps.push_back(now_ns());
  });
  GenerationEnv genv{
      state, env, nullptr,
      [](const std::vector<std::string>&) { return std::vector<RetrievedPassage>{}; },
      [&texts] { return texts; }};
  auto answer = run_generation(request, genv);
  if (!answer) fail("run_generation: " + answer.error());
  run.answer = std::move(*answer);
  return run;
}

// Which of the reference's tokens make ours emit an event (a token that only
// begins a character emits nothing), and the text those events spell.
struct EventMap {
  std::vector<std::size_t> token_of_event;
  std::string text;
};

EventMap map_events(const llama_model* model, const std::vector<llama_token>& tokens) {
  EventMap map;
  PieceDecoder decoder;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto piece = token_piece(model, tokens[i], decoder);
    if (!piece) fail("token_piece: " + piece.error());
    if (piece->empty()) continue;
    map.token_of_event.push_back(i);
    map.text += *piece;
  }
  return map;
}

struct LoopRates {
  double ours_tps = 0;
  double reference_tps = 0;
  double ratio = 0;  // median of the paired ratios: neighbours in time share the machine's load
  std::size_t tokens = 0;
};

// Both loops timed over the same span of tokens: from the first token whose
// piece ours emits to the last one, so each span holds the same decodes and
// samples.
LoopRates compare_loops(llama_model* model, const Env& env, const PromptTexts& texts,
                        const Options& options, std::optional<std::uint32_t> seed) {
  GenerateRequest request{{{"user", kQuestion}}, options.tokens, std::nullopt, seed};
  const std::string prompt =
      build_chat_prompt(request.messages, std::nullopt, std::nullopt, std::nullopt, texts);

  // Warm both paths once (page cache, allocator, thread pool).
  our_answer(env, texts, request);
  reference_answer(model, prompt, options.tokens, seed);

  std::vector<double> ours;
  std::vector<double> reference;
  std::vector<double> ratios;
  std::size_t span_tokens = 0;
  for (int i = 0; i < options.runs; ++i) {
    // Who goes first alternates too, so neither side always runs on the
    // machine the other has just warmed.
    OurRun mine;
    ReferenceRun ref;
    if (i % 2 == 0) {
      mine = our_answer(env, texts, request);
      ref = reference_answer(model, prompt, options.tokens, seed);
    } else {
      ref = reference_answer(model, prompt, options.tokens, seed);
      mine = our_answer(env, texts, request);
    }
    EventMap map = map_events(model, ref.tokens);
    if (map.text != mine.answer || map.token_of_event.size() != mine.stamps.size()) {
      fail("the two loops produced different answers; the comparison would be meaningless");
    }
    if (mine.stamps.size() < 2) fail("too few pieces to time; try another prompt");
    const std::size_t first = map.token_of_event.front();
    const std::size_t last = map.token_of_event.back();
    span_tokens = last - first;
    const double tokens = static_cast<double>(span_tokens);
    ours.push_back(tokens / (ms_between(mine.stamps.front(), mine.stamps.back()) / 1000.0));
    reference.push_back(tokens / (ms_between(ref.stamps[first], ref.stamps[last]) / 1000.0));
    ratios.push_back(ours.back() / reference.back());
  }
  return {median(ours), median(reference), median(ratios), span_tokens};
}

void report_loops(llama_model* model, const Env& env, const PromptTexts& texts,
                  const Options& options) {
  const std::pair<const char*, std::optional<std::uint32_t>> modes[] = {{"greedy", std::nullopt},
                                                                        {"seeded", 42u}};
  for (const auto& [mode, seed] : modes) {
    const LoopRates rates = compare_loops(model, env, texts, options, seed);
    const std::string prefix = std::string("answer_loop_") + mode;
    figure(prefix + "_ratio", rates.ratio, "", ">= 0.98");
    figure(prefix + "_tokens_per_s", rates.ours_tps, "tok/s", "info");
    figure(prefix + "_reference_tokens_per_s", rates.reference_tps, "tok/s", "info");
    note(prefix + ": " + std::to_string(rates.tokens) +
         " tokens per timed span; ratio = median of " + std::to_string(options.runs) +
         " paired alternating runs");
  }
}

// ---- time to the first piece --------------------------------------------------

struct FirstPieceParts {
  double lock = 0, queries = 0, retrieval = 0, prompt = 0, decode = 0, sample = 0;
  double total() const { return lock + queries + retrieval + prompt + decode + sample; }
};

// The answer's sampler chain, member for member.
SamplerChain answer_chain(const llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  SamplerChain chain;
  chain.add(llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), 256, 1.1f, 0.0f, 0.0f));
  const char* breakers[] = {"\n"};
  chain.add(
      llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2, llama_model_n_ctx_train(model), breakers, 1));
  chain.add(llama_sampler_init_greedy());
  return chain;
}

FirstPieceParts time_first_piece(const Env& env, const PromptTexts& texts,
                                 const std::vector<ChatMessage>& messages,
                                 std::uint32_t max_tokens) {
  FirstPieceParts parts;
  std::int64_t t = now_ns();
  auto mark = [&t](double& part) {
    const std::int64_t now = now_ns();
    part = ms_between(t, now);
    t = now;
  };
  auto slot = model_slot().lock();
  if (!slot) fail(slot.error());
  llama_model* model = (**slot).get();
  mark(parts.lock);

  std::vector<std::string> queries = build_retrieval_queries(messages, model, texts);
  mark(parts.queries);
  std::vector<std::string> found = retrieve_passages(queries);
  std::optional<std::string> passages;
  for (const std::string& passage : found) {
    passages = passages ? *passages + kPassageSeparator + passage : passage;
  }
  mark(parts.retrieval);

  const std::optional<PromptProfile> profile = load_prompt_profile(env);
  const std::string prompt = build_chat_prompt(messages, std::nullopt, passages, profile, texts);
  auto tokens = tokenize(model, prompt);
  if (!tokens) fail(tokens.error());
  mark(parts.prompt);

  auto size = context_size_for(tokens->size(), max_tokens);
  if (!size) fail(size.error());
  auto ctx = new_context(model, *size);
  if (!ctx) fail(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(*size));
  if (auto decoded = decode_prompt(*ctx, batch, *tokens); !decoded) fail(decoded.error());
  mark(parts.decode);

  SamplerChain chain = answer_chain(model);
  PieceDecoder decoder;
  const llama_token token = chain.sample(*ctx, static_cast<std::int32_t>(tokens->size()) - 1);
  auto piece = token_piece(model, token, decoder);
  if (!piece) fail(piece.error());
  mark(parts.sample);
  return parts;
}

// run_generation from its call to its first event, with the same retrieval.
double run_generation_first_piece_ms(const Env& env, const PromptTexts& texts,
                                     const GenerateRequest& request) {
  std::int64_t first = 0;
  AppState state([&first](std::string_view name, const nlohmann::ordered_json&) {
    if (name == kGenerationTokenEvent && first == 0) first = now_ns();
  });
  GenerationEnv genv{state, env, nullptr, retrieve_passage_sources, [&texts] { return texts; }};
  GenerateRequest one_piece = request;
  const std::int64_t start = now_ns();
  if (auto answer = run_generation(one_piece, genv); !answer) fail(answer.error());
  if (first == 0) fail("no piece was emitted");
  return ms_between(start, first);
}

void report_first_piece(const Env& env, const PromptTexts& texts, const Options& options) {
  if (options.embed) {
    load_embedding_model(env, *options.embed);
    if (!is_embedding_model_loaded()) fail("the embedding model did not load");
  }
  note(std::string("first_piece: retrieval by words") + (options.embed ? " and meaning" : " only"));
  const std::vector<ChatMessage> messages{{"user", kQuestion}};
  time_first_piece(env, texts, messages, options.tokens);  // builds index and passage vectors

  std::vector<FirstPieceParts> runs;
  for (int i = 0; i < options.runs; ++i) {
    runs.push_back(time_first_piece(env, texts, messages, options.tokens));
  }
  auto part_median = [&runs](double FirstPieceParts::*part) {
    std::vector<double> values;
    for (const FirstPieceParts& run : runs) values.push_back(run.*part);
    return median(std::move(values));
  };
  FirstPieceParts m{
      part_median(&FirstPieceParts::lock),      part_median(&FirstPieceParts::queries),
      part_median(&FirstPieceParts::retrieval), part_median(&FirstPieceParts::prompt),
      part_median(&FirstPieceParts::decode),    part_median(&FirstPieceParts::sample)};
  const double total = m.total();
  const std::pair<const char*, double> shares[] = {
      {"model_lock_wait", m.lock}, {"rewrite_and_queries", m.queries},
      {"retrieval", m.retrieval},  {"prompt_build_and_tokenize", m.prompt},
      {"prompt_decode", m.decode}, {"first_sample", m.sample}};
  figure("first_piece_total_ms", total, "ms", "info");
  for (const auto& [name, ms] : shares) {
    figure(std::string("first_piece_") + name + "_ms", ms, "ms", "info");
    figure(std::string("first_piece_") + name + "_share", 100.0 * ms / total, "%", "info");
  }
  GenerateRequest request{messages, 1, std::nullopt, std::nullopt};
  std::vector<double> whole;
  for (int i = 0; i < options.runs; ++i) {
    whole.push_back(run_generation_first_piece_ms(env, texts, request));
  }
  figure("first_piece_run_generation_ms", median(std::move(whole)), "ms", "info");
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  quiet_llama_log();
  if (auto started = init_backend(); !started) fail(started.error());
  TempDir data;
  FixedEnv env;
  env.data = data.path();
  {
    auto slot = model_slot().lock();
    if (!slot) fail(slot.error());
    auto model = load_model_file(fixture("bench-chat.gguf"));
    if (!model) fail(model.error());
    **slot = std::move(*model);
  }
  llama_model* model = (**model_slot().lock()).get();
  const PromptTexts texts = builtin_prompt_texts();
  if (options.section.empty() || options.section == "loop") {
    report_loops(model, env, texts, options);
  }
  if (options.section.empty() || options.section == "first-piece") {
    report_first_piece(env, texts, options);
  }
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  return ardimon::bench::main_with_cleanup([&] { return ardimon::bench::run(argc, argv); });
}
