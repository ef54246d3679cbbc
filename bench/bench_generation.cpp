// bench_generation: the answer path on a benchmark chat model.
//
//   loop         tokens per second of run_generation's sampling loop against a
//                minimal loop written directly on llama.h with the same sampler
//                chain, prompt, model and token count; runs alternate and the
//                medians are compared
//   prompt       prompt decode of a realistic question (system texts, three
//                passages, the profile, a few turns) in our context against
//                llama.cpp's own batch decode of the same tokens
//   first-piece-parts
//                time to the first piece of that question, split into its
//                parts by running the same functions in sequence from the
//                outside, without and with the saved system-text state
//   first-piece  run_generation's own time to its first event both ways, and
//                the query rewrite's parts
//   settings     llama.cpp's own prompt and single-token decode at other thread
//                counts, micro-batch sizes and flash-attention settings
//   memory       peak resident memory beside the model file's size (last)
//
//   bench_generation [--model FILE] [--shape NAME] [--section NAME] [--runs N]
//                    [--tokens N] [--embed FILE] [--data DIR] [--load read|mmap]
//
// --section takes names joined by commas; without it all but settings run. --model defaults to the
// build's bench-chat.gguf; --shape names the figures of a full-size shape
// ("prompt_decode_ratio_small"). --embed loads an embedding model so that the
// retrieval inside the first piece ranks by meaning as well as by words;
// --data keeps its vector cache in DIR between runs; --load reads or maps the
// model file instead of loading it as the app does.
//
// Single-threaded apart from llama.cpp's own threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "inference/prefix_state.h"
#include "inference/prompt.h"
#include "inference/question_context.h"
#include "inference/runtime.h"
#include "inference/seen_token_penalties.h"
#include "inference/unicode_text.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/retrieval.h"

namespace ardimon::bench {
namespace {

const char* const kQuestion =
    "Купил куртку неделю назад, она не подошла по размеру. Могу ли я вернуть её в магазин и "
    "получить деньги, если чек потерялся?";

struct Options {
  std::string section;  // empty: all but settings
  int runs = 8;
  std::uint32_t tokens = 128;
  std::optional<std::filesystem::path> embed;
  std::filesystem::path model = fixture("bench-chat.gguf");
  std::string shape;                          // names the figures of a full-size shape
  std::optional<std::filesystem::path> data;  // keeps the vector cache between runs
  std::string load;  // --load read|mmap: the file read or mapped; empty: as the app does
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--tokens") options.tokens = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (flag == "--section") options.section = argv[i + 1];
    if (flag == "--embed") options.embed = argv[i + 1];
    if (flag == "--model") options.model = argv[i + 1];
    if (flag == "--shape") options.shape = argv[i + 1];
    if (flag == "--data") options.data = argv[i + 1];
    if (flag == "--load") options.load = argv[i + 1];
  }
  if (options.runs < 1 || options.tokens < 2) fail("--runs must be >= 1 and --tokens >= 2");
  return options;
}

// A figure's name, with the shape's name after it when one is given.
std::string named(const std::string& name, const Options& options) {
  return options.shape.empty() ? name : name + "_" + options.shape;
}

// ---- the reference: llama.h and nothing else -------------------------------

struct ReferenceRun {
  std::vector<llama_token> tokens;   // sampled, in order
  std::vector<std::int64_t> stamps;  // one per token, once its piece is taken
};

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

// The parameters our contexts are made with, read back from one of them.
llama_context_params our_context_params(llama_model* model, std::uint32_t size) {
  auto ctx = new_context(model, size);
  if (!ctx) fail(ctx.error());
  llama_context_params params = llama_context_default_params();
  params.n_ctx = size;
  params.n_batch = size;
  params.n_threads = llama_n_threads(ctx->get());
  params.n_threads_batch = llama_n_threads_batch(ctx->get());
  return params;
}

// The prompt is decoded in the pieces that end at `ends`, one llama_decode
// each, the way ours decodes every prompt (prompt_pieces): a restored state
// is the bit-for-bit result of the same batches, so both loops then sample
// from identical logits. (Other batches round differently in the last bits,
// and a near tie can then tip a greedy choice.) The prompt's tokens are
// ours: the markers as control tokens and every other text tokenised on its
// own, which the joined text tokenised at once would not match at the
// pieces' seams.
ReferenceRun reference_answer(llama_model* model, const std::vector<llama_token>& prompt_tokens,
                              std::uint32_t max_tokens, std::optional<std::uint32_t> seed,
                              const std::vector<std::size_t>& ends) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const auto n = static_cast<std::int32_t>(prompt_tokens.size());
  const std::uint32_t size = std::max<std::uint32_t>(n + max_tokens + 64, 2048);

  // The same threads as ours: the loops differ only in their code.
  const llama_context_params cparams = our_context_params(model, size);
  llama_context* ctx = llama_init_from_model(model, cparams);
  if (!ctx) fail("reference: no context");
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(size), 0, 1);
  auto decode_span = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t i = from; i < to; ++i) {
      batch.token[i - from] = prompt_tokens[i];
      batch.pos[i - from] = i;
      batch.n_seq_id[i - from] = 1;
      batch.seq_id[i - from][0] = 0;
      batch.logits[i - from] = i == n - 1;
    }
    batch.n_tokens = to - from;
    if (llama_decode(ctx, batch) != 0) fail("reference: prompt decode failed");
  };
  std::int32_t first = 0;
  for (std::size_t end : ends) {
    const auto to = static_cast<std::int32_t>(end);
    if (to < n) {
      decode_span(first, to);
      first = to;
    }
  }
  decode_span(first, n);
  llama_sampler* chain = reference_chain(model, seed);

  ReferenceRun run;
  run.tokens.reserve(max_tokens);
  run.stamps.reserve(max_tokens);
  std::string text;
  char piece[256];
  std::int32_t index = n - 1 - first;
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
  // Each run is a first question, as the reference's is: continuing the
  // last run's answer gives the same answer, but reads less of the prompt.
  conversation_state().clear();
  OurRun run;
  run.stamps.reserve(request.max_tokens);
  AppState state([&run](std::string_view name, const nlohmann::ordered_json&) {
    if (name == kGenerationTokenEvent) run.stamps.push_back(now_ns());
  });
  // No retrieval, and so no rewrite: the loop is what is timed.
  GenerationEnv genv{state, env, nullptr, nullptr, [&texts] { return texts; }};
  auto answer = run_generation(request, genv);
  if (!answer) fail("run_generation: " + answer.error());
  run.answer = std::move(answer->text);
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
  std::size_t prompt_tokens = 0;  // the answer's tokens attend to these as well
};

// Both loops timed over the same span of tokens: from the first token whose
// piece ours emits to the last one, so each span holds the same decodes and
// samples.
LoopRates compare_loops(llama_model* model, const Env& env, const PromptTexts& texts,
                        const Options& options, std::optional<std::uint32_t> seed) {
  GenerateRequest request{{{"user", kQuestion}}, options.tokens, std::nullopt, seed};
  auto prompt = build_chat_prompt(request.messages, std::nullopt, std::nullopt,
                                  load_prompt_profile(env), texts, env.today())
                    .tokens(model);
  if (!prompt) fail(prompt.error());
  auto opening = system_opening(std::nullopt, texts).tokens(model);
  if (!opening) fail(opening.error());
  const std::vector<std::size_t> ends = prompt_pieces(model, *prompt, *opening);

  // Warm both paths once (page cache, allocator, thread pool); a full-size
  // shape is warm from its realistic question already.
  if (options.shape.empty()) {
    our_answer(env, texts, request);
    reference_answer(model, *prompt, options.tokens, seed, ends);
  }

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
      ref = reference_answer(model, *prompt, options.tokens, seed, ends);
    } else {
      ref = reference_answer(model, *prompt, options.tokens, seed, ends);
      mine = our_answer(env, texts, request);
    }
    EventMap map = map_events(model, ref.tokens);
    if (map.text != mine.answer || map.token_of_event.size() != mine.stamps.size()) {
      fail(
          "the two loops produced different answers; the comparison would be meaningless\n"
          "ours:      " +
          mine.answer + "\nreference: " + map.text);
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
  return {median(ours), median(reference), median(ratios), span_tokens, prompt->size()};
}

void report_loops(llama_model* model, const Env& env, const PromptTexts& texts,
                  const Options& options) {
  const std::pair<const char*, std::optional<std::uint32_t>> modes[] = {{"greedy", std::nullopt},
                                                                        {"seeded", 42u}};
  // A random-weight model's logits are nearly flat, so a near tie decides
  // many of its tokens; the two loops agree there only because they decode
  // the same batches. A real model's answers are the fairer check.
  note("answer loops compared token for token on " + options.model.filename().string());
  double lowest = 0;
  for (const auto& [mode, seed] : modes) {
    const LoopRates rates = compare_loops(model, env, texts, options, seed);
    lowest = lowest == 0 ? rates.ratio : std::min(lowest, rates.ratio);
    const std::string prefix = std::string("answer_loop_") + mode;
    figure(named(prefix + "_ratio", options), rates.ratio, "", ">= 0.98");
    figure(named(prefix + "_tokens_per_s", options), rates.ours_tps, "tok/s", "info");
    figure(named(prefix + "_reference_tokens_per_s", options), rates.reference_tps, "tok/s",
           "info");
    note(prefix + ": " + std::to_string(rates.tokens) + " tokens per timed span after a " +
         std::to_string(rates.prompt_tokens) + "-token prompt; ratio = median of " +
         std::to_string(options.runs) + " paired alternating runs");
  }
  if (!options.shape.empty()) figure(named("answer_loop_ratio", options), lowest, "", ">= 0.98");
}

// ---- a realistic question ----------------------------------------------------

// Two earlier exchanges and a new question, the way a conversation looks by
// its third question: with the system texts, three passages and the profile
// the prompt comes to about 2,500 tokens, some 1,500 of them the passages.
std::vector<ChatMessage> realistic_conversation() {
  const std::string answer_sentences[] = {
      "По закону о защите прав потребителей товар надлежащего качества можно обменять или "
      "вернуть в течение четырнадцати дней, не считая дня покупки. ",
      "Для этого вещь не должна быть в употреблении, должны сохраниться её товарный вид, "
      "потребительские свойства, пломбы и фабричные ярлыки. ",
      "Отсутствие кассового чека не лишает вас права на возврат: можно сослаться на свидетельские "
      "показания, выписку из банка или переписку с продавцом. ",
      "Если магазин отказывает, напишите претензию в двух экземплярах, укажите дату покупки и "
      "требование, а на своём экземпляре попросите отметку о принятии. ",
      "Продавец должен вернуть деньги в течение трёх дней после того, как вы вернули товар; за "
      "каждый день просрочки можно требовать неустойку. ",
  };
  // Answers of three sentences each, the first three and the last three.
  std::string first_answer, second_answer;
  for (int i = 0; i < 3; ++i) first_answer += answer_sentences[i];
  for (int i = 2; i < 5; ++i) second_answer += answer_sentences[i];
  return {
      {"user", "Купил куртку неделю назад, она не подошла по размеру. Могу ли я её вернуть?"},
      {"assistant", first_answer},
      {"user", "А если чек потерялся, а оплата была картой?"},
      {"assistant", second_answer},
      {"user",
       "Магазин говорит, что без чека возврата не будет и предлагает только обмен на другую "
       "модель. Что мне написать в претензии и куда жаловаться, если они откажут?"},
  };
}

// The profile the realistic question is asked with.
void write_profile(const Env& env) {
  std::ofstream(*env.data_dir() / "profile.json")
      << R"({"fullName":"Иванова Мария Петровна","birthDate":"12.03.1985",)"
      << R"("address":"г. Казань, ул. Баумана, д. 15, кв. 8"})";
}

// The realistic question's prompt tokens, with the passages retrieval finds
// for it, as run_generation would build them.
struct QuestionPrompt {
  std::vector<llama_token> tokens;
  std::vector<llama_token> opening;
  std::uint32_t context_size = 0;
};

QuestionPrompt question_prompt(llama_model* model, const Env& env, const PromptTexts& texts,
                               const std::vector<ChatMessage>& messages) {
  const RetrieveFn retrieve = [&env](const std::vector<std::string>& queries) {
    return retrieve_passage_sources(queries, env.today());
  };
  std::optional<std::string> passages =
      prepare_question_context(messages, model, texts, retrieve).passages;
  const Prompt prompt = build_chat_prompt(messages, std::nullopt, passages,
                                          load_prompt_profile(env), texts, env.today());
  auto tokens = prompt.tokens(model);
  auto opening = system_opening(std::nullopt, texts).tokens(model);
  if (!tokens || !opening) fail("tokenize failed");
  auto size = context_size_for(tokens->size(), 256);
  if (!size) fail(size.error());
  return {std::move(*tokens), std::move(*opening), *size};
}

// ---- prompt decode --------------------------------------------------------------

// llama.cpp's own: a context made with these parameters and one llama_decode
// of the whole prompt. Milliseconds of the decode alone.
double reference_prompt_decode_ms(llama_model* model, const std::vector<llama_token>& tokens,
                                  const llama_context_params& cparams) {
  llama_context* ctx = llama_init_from_model(model, cparams);
  if (!ctx) fail("reference: no context");
  const auto n = static_cast<std::int32_t>(tokens.size());
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(cparams.n_batch), 0, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i == n - 1;
  }
  batch.n_tokens = n;
  const std::int64_t start = now_ns();
  if (llama_decode(ctx, batch) != 0) fail("reference: prompt decode failed");
  llama_synchronize(ctx);
  const double ms = ms_between(start, now_ns());
  llama_batch_free(batch);
  llama_free(ctx);
  return ms;
}

// Ours, as a generation decodes the prompt: with no saved state (a first
// question: the opening is decoded, saved, then the rest) or with the state
// saved by an earlier question of the same assistant.
// Resident memory one context of the realistic question adds once its prompt
// is decoded (the model's pages are resident already), taken at the first
// prompt decode so that measuring it costs no decode of its own.
std::optional<double> context_growth_mib;

double status_mib(const std::string& key);

double our_prompt_decode_ms(llama_model* model, const QuestionPrompt& prompt, bool reuse) {
  if (!reuse) prefix_states().clear();
  const double rss_before = status_mib("VmRSS");
  auto ctx = new_context(model, prompt.context_size);
  if (!ctx) fail(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(prompt.context_size));
  const std::int64_t start = now_ns();
  auto last = decode_prompt_reusing(*ctx, batch, model, prompt.tokens, prompt.opening);
  if (!last) fail(last.error());
  llama_synchronize(ctx->get());
  const double ms = ms_between(start, now_ns());
  if (!context_growth_mib) context_growth_mib = status_mib("VmRSS") - rss_before;
  return ms;
}

void report_prompt_decode(llama_model* model, const QuestionPrompt& prompt,
                          const Options& options) {
  const llama_context_params params = our_context_params(model, prompt.context_size);
  const double n = static_cast<double>(prompt.tokens.size());
  std::vector<double> ours, reference, ratios;
  for (int i = 0; i < options.runs; ++i) {
    double mine = 0, theirs = 0;
    if (i % 2 == 0) {
      mine = our_prompt_decode_ms(model, prompt, false);
      theirs = reference_prompt_decode_ms(model, prompt.tokens, params);
    } else {
      theirs = reference_prompt_decode_ms(model, prompt.tokens, params);
      mine = our_prompt_decode_ms(model, prompt, false);
    }
    ours.push_back(n / (mine / 1000.0));
    reference.push_back(n / (theirs / 1000.0));
    ratios.push_back(theirs / mine);
  }
  figure(named("prompt_decode_ratio", options), median(ratios), "", ">= 0.95");
  figure(named("prompt_decode_tokens_per_s", options), median(ours), "tok/s", "info");
  figure(named("prompt_decode_reference_tokens_per_s", options), median(reference), "tok/s",
         "info");
  note("prompt decode: " + std::to_string(prompt.tokens.size()) + " tokens, of them " +
       std::to_string(prompt.opening.size()) + " the assistant's system texts; " +
       std::to_string(params.n_threads_batch) + " batch threads, " +
       std::to_string(params.n_threads) + " answer threads, n_ubatch " +
       std::to_string(params.n_ubatch) + "; ratio = median of " + std::to_string(options.runs) +
       " paired alternating runs; ours without a saved state (a first question)");
}

// ---- time to the first piece ----------------------------------------------------

struct FirstPieceParts {
  double lock = 0, queries = 0, retrieval = 0, prompt = 0, decode = 0, sample = 0;
  double total() const { return lock + queries + retrieval + prompt + decode + sample; }
};

// The answer's sampler chain, member for member.
SamplerChain answer_chain(const llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  SamplerChain chain;
  chain.add(init_seen_token_penalties(256, 1.1f, 0.0f, 0.0f));
  const char* breakers[] = {"\n"};
  chain.add(
      llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2, llama_model_n_ctx_train(model), breakers, 1));
  chain.add(llama_sampler_init_greedy());
  return chain;
}

FirstPieceParts time_first_piece(const Env& env, const PromptTexts& texts,
                                 const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                 bool reuse) {
  if (!reuse) prefix_states().clear();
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
  const Prompt prompt =
      build_chat_prompt(messages, std::nullopt, passages, profile, texts, env.today());
  auto tokens = prompt.tokens(model);
  auto opening = system_opening(std::nullopt, texts).tokens(model);
  if (!tokens || !opening) fail("tokenize failed");
  mark(parts.prompt);

  auto size = context_size_for(tokens->size(), max_tokens);
  if (!size) fail(size.error());
  auto ctx = new_context(model, *size);
  if (!ctx) fail(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(*size));
  auto last = decode_prompt_reusing(*ctx, batch, model, *tokens, *opening);
  if (!last) fail(last.error());
  mark(parts.decode);

  SamplerChain chain = answer_chain(model);
  PieceDecoder decoder;
  const llama_token token = chain.sample(*ctx, **last);
  auto piece = token_piece(model, token, decoder);
  if (!piece) fail(piece.error());
  mark(parts.sample);
  return parts;
}

// The rewrite's own parts, replayed from the outside: its context, its
// prompt decode, and its greedy tokens up to 64.
struct RewriteParts {
  double context = 0, decode = 0, loop = 0;
  int tokens = 0;
};

RewriteParts time_rewrite(llama_model* model, const PromptTexts& texts,
                          const std::string& question) {
  RewriteParts parts;
  std::string opening = "<|im_start|>system\n" +
                        std::string(trim_unicode_white_space(texts.sys_query_rewrite)) +
                        "\n<|im_end|>\n<|im_start|>user\n";
  auto tokens = tokenize(
      model, opening + question + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n",
      Markers::as_tokens);
  auto opening_tokens = tokenize(model, opening, Markers::as_tokens);
  if (!tokens || !opening_tokens) fail("tokenize failed");
  const auto size = static_cast<std::uint32_t>(tokens->size()) + 80;
  std::int64_t t = now_ns();
  auto ctx = new_context(model, size);
  if (!ctx) fail(ctx.error());
  TokenBatch batch = batch_new(static_cast<std::int32_t>(size));
  parts.context = ms_between(t, now_ns());
  t = now_ns();
  auto last = decode_prompt_reusing(*ctx, batch, model, *tokens, *opening_tokens);
  if (!last) fail(last.error());
  parts.decode = ms_between(t, now_ns());
  t = now_ns();
  SamplerChain chain;
  chain.add(llama_sampler_init_greedy());
  auto position = static_cast<llama_pos>(tokens->size());
  llama_token token = chain.sample(*ctx, **last);
  for (parts.tokens = 1; !is_end_of_generation(model, token); ++parts.tokens) {
    batch_clear(batch);
    if (!batch_add(batch, token, position++, true) || !decode(*ctx, batch)) fail("rewrite decode");
    if (parts.tokens == 64) break;
    token = chain.sample(*ctx, 0);
  }
  parts.loop = ms_between(t, now_ns());
  return parts;
}

// run_generation from its call to its first event, with the same retrieval.
double run_generation_first_piece_ms(const Env& env, const PromptTexts& texts,
                                     const GenerateRequest& request, bool reuse) {
  // A question of a new conversation: nothing of the last answer to continue.
  conversation_state().clear();
  if (!reuse) prefix_states().clear();
  std::int64_t first = 0;
  AppState state([&first](std::string_view name, const nlohmann::ordered_json&) {
    if (name == kGenerationTokenEvent && first == 0) first = now_ns();
  });
  const RetrieveFn retrieve = [&env](const std::vector<std::string>& queries) {
    return retrieve_passage_sources(queries, env.today());
  };
  GenerationEnv genv{state, env, nullptr, retrieve, [&texts] { return texts; }};
  const std::int64_t start = now_ns();
  if (auto answer = run_generation(request, genv); !answer) fail(answer.error());
  if (first == 0) fail("no piece was emitted");
  return ms_between(start, first);
}

// The first piece of a follow-up question to `messages`, after their answer
// (16 tokens): with the same passages the last answer's state is continued;
// with them in another order the prompt changes from the first passage on.
double followup_first_piece_ms(const Env& env, const PromptTexts& texts,
                               const std::vector<ChatMessage>& messages, bool same_passages) {
  conversation_state().clear();
  std::vector<RetrievedPassage> passages;
  AppState quiet([](std::string_view, const nlohmann::ordered_json&) {});
  GenerationEnv first{quiet, env, nullptr,
                      [&passages, &env](const std::vector<std::string>& queries) {
                        passages = retrieve_passage_sources(queries, env.today());
                        return passages;
                      },
                      [&texts] { return texts; }};
  auto answer = run_generation({messages, 16, std::nullopt, std::nullopt}, first);
  if (!answer) fail(answer.error());
  std::vector<ChatMessage> follow_up = messages;
  follow_up.push_back({"assistant", answer->text});
  follow_up.push_back({"user", "А если продавец всё равно откажет?"});
  if (!same_passages) {
    if (passages.size() < 2) fail("fewer than two passages to reorder");
    std::rotate(passages.begin(), passages.begin() + 1, passages.end());
  }
  std::int64_t first_piece = 0;
  AppState state([&first_piece](std::string_view name, const nlohmann::ordered_json&) {
    if (name == kGenerationTokenEvent && first_piece == 0) first_piece = now_ns();
  });
  GenerationEnv next{state, env, nullptr,
                     [&passages](const std::vector<std::string>&) { return passages; },
                     [&texts] { return texts; }};
  const std::int64_t start = now_ns();
  if (auto reply = run_generation({follow_up, 1, std::nullopt, std::nullopt}, next); !reply) {
    fail(reply.error());
  }
  if (first_piece == 0) fail("no piece was emitted");
  return ms_between(start, first_piece);
}

FirstPieceParts median_parts(const std::vector<FirstPieceParts>& runs) {
  auto part_median = [&runs](double FirstPieceParts::*part) {
    std::vector<double> values;
    for (const FirstPieceParts& run : runs) values.push_back(run.*part);
    return median(std::move(values));
  };
  return {part_median(&FirstPieceParts::lock),      part_median(&FirstPieceParts::queries),
          part_median(&FirstPieceParts::retrieval), part_median(&FirstPieceParts::prompt),
          part_median(&FirstPieceParts::decode),    part_median(&FirstPieceParts::sample)};
}

void report_parts(const std::string& label, const FirstPieceParts& m, const Options& options) {
  const double total = m.total();
  const std::pair<const char*, double> shares[] = {
      {"model_lock_wait", m.lock}, {"rewrite_and_queries", m.queries},
      {"retrieval", m.retrieval},  {"prompt_build_and_tokenize", m.prompt},
      {"prompt_decode", m.decode}, {"first_sample", m.sample}};
  figure(named("first_piece" + label + "_total_ms", options), total, "ms", "info");
  for (const auto& [name, ms] : shares) {
    figure(named("first_piece" + label + "_" + name + "_ms", options), ms, "ms", "info");
    figure(named("first_piece" + label + "_" + name + "_share", options), 100.0 * ms / total, "%",
           "info");
  }
}

void report_first_piece_parts(const Env& env, const PromptTexts& texts, const Options& options) {
  if (options.embed && !is_embedding_model_loaded()) {
    load_embedding_model(env, *options.embed);
    if (!is_embedding_model_loaded()) fail("the embedding model did not load");
  }
  note(std::string("first_piece: retrieval by words") + (options.embed ? " and meaning" : " only"));
  const std::vector<ChatMessage> messages = options.shape.empty()
                                                ? std::vector<ChatMessage>{{"user", kQuestion}}
                                                : realistic_conversation();
  if (options.shape.empty()) {
    time_first_piece(env, texts, messages, options.tokens, false);  // index, passage vectors
  }

  // Without the saved state (the first question of an assistant) and with it
  // (every later one), alternating.
  // Half the runs: each pair decodes the whole question twice.
  std::vector<FirstPieceParts> fresh, reused;
  for (int i = 0; i < std::max(1, options.runs / 2); ++i) {
    fresh.push_back(time_first_piece(env, texts, messages, options.tokens, false));
    reused.push_back(time_first_piece(env, texts, messages, options.tokens, true));
  }
  report_parts("_no_reuse", median_parts(fresh), options);
  report_parts("", median_parts(reused), options);
}

void report_first_piece(const Env& env, const PromptTexts& texts, const Options& options) {
  if (options.embed && !is_embedding_model_loaded()) {
    load_embedding_model(env, *options.embed);
    if (!is_embedding_model_loaded()) fail("the embedding model did not load");
  }
  const std::vector<ChatMessage> messages = options.shape.empty()
                                                ? std::vector<ChatMessage>{{"user", kQuestion}}
                                                : realistic_conversation();

  {
    auto slot = model_slot().lock();
    if (!slot) fail(slot.error());
    llama_model* model = (**slot).get();
    std::vector<double> context, decode, loop, tokens;
    for (int i = 0; i < options.runs; ++i) {
      const RewriteParts parts = time_rewrite(model, texts, messages.back().content);
      context.push_back(parts.context);
      decode.push_back(parts.decode);
      loop.push_back(parts.loop);
      tokens.push_back(parts.tokens);
    }
    figure(named("rewrite_context_ms", options), median(context), "ms", "info");
    figure(named("rewrite_prompt_decode_ms", options), median(decode), "ms", "info");
    figure(named("rewrite_token_loop_ms", options), median(loop), "ms", "info");
    figure(named("rewrite_tokens", options), median(tokens), "", "info");
  }

  GenerateRequest request{messages, 1, std::nullopt, std::nullopt};
  std::vector<double> without, with, speedups;
  for (int i = 0; i < options.runs; ++i) {
    without.push_back(run_generation_first_piece_ms(env, texts, request, false));
    with.push_back(run_generation_first_piece_ms(env, texts, request, true));
    speedups.push_back(without.back() / with.back());
  }
  figure(named("first_piece_ms", options), median(with), "ms", "info");
  figure(named("first_piece_no_reuse_ms", options), median(without), "ms", "info");
  figure(named("first_piece_reuse_speedup", options), median(speedups), "x", ">= 1.2");

  std::vector<double> same, changed;
  for (int i = 0; i < options.runs; ++i) {
    same.push_back(followup_first_piece_ms(env, texts, messages, true));
    changed.push_back(followup_first_piece_ms(env, texts, messages, false));
  }
  figure(named("first_piece_followup_ms", options), median(same), "ms", "<= first_piece_ms / 3");
  figure(named("first_piece_followup_new_passages_ms", options), median(changed), "ms", "info");
  note(
      "first_piece_followup: a follow-up question after a 16-token answer, the last answer's "
      "state continued when the passages are the same; new passages: the same ones reordered");
  note(
      "first_piece: run_generation to its first event, a later question of the same assistant "
      "(saved system-text state) against a first one; speedup = median of " +
      std::to_string(options.runs) + " paired runs");
}

// ---- decode settings ------------------------------------------------------------

// llama.cpp's own single-token decode rate after the prompt, with `cparams`.
double reference_token_rate(llama_model* model, const std::vector<llama_token>& prompt,
                            const llama_context_params& cparams, int tokens) {
  llama_context* ctx = llama_init_from_model(model, cparams);
  if (!ctx) fail("reference: no context");
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(cparams.n_batch), 0, 1);
  const auto n = static_cast<std::int32_t>(prompt.size());
  for (std::int32_t i = 0; i < n; ++i) {
    batch.token[i] = prompt[i];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i == n - 1;
  }
  batch.n_tokens = n;
  if (llama_decode(ctx, batch) != 0) fail("reference: prompt decode failed");
  const std::int64_t start = now_ns();
  for (int i = 0; i < tokens; ++i) {
    batch.n_tokens = 1;
    batch.token[0] = prompt[static_cast<std::size_t>(i) % prompt.size()];
    batch.pos[0] = n + i;
    batch.logits[0] = 1;
    if (llama_decode(ctx, batch) != 0) fail("reference: decode failed");
    llama_get_logits_ith(ctx, 0);
  }
  const double seconds = ms_between(start, now_ns()) / 1000.0;
  llama_batch_free(batch);
  llama_free(ctx);
  return tokens / seconds;
}

void report_settings(llama_model* model, const QuestionPrompt& prompt, const Options& options) {
  struct Setting {
    std::string name;
    std::int32_t threads;
    std::uint32_t ubatch;
    llama_flash_attn_type flash;
  };
  const auto cores = static_cast<std::int32_t>(usable_cpu_count());
  const std::int32_t half = std::max(1, cores / 2);
  const std::vector<Setting> settings{
      {"threads4_ubatch512_fa_auto", 4, 512, LLAMA_FLASH_ATTN_TYPE_AUTO},
      {"threads4_ubatch512_fa_off", 4, 512, LLAMA_FLASH_ATTN_TYPE_DISABLED},
      {"threads4_ubatch1024_fa_auto", 4, 1024, LLAMA_FLASH_ATTN_TYPE_AUTO},
      {"threads4_ubatch256_fa_auto", 4, 256, LLAMA_FLASH_ATTN_TYPE_AUTO},
      {"threads" + std::to_string(half) + "_ubatch512_fa_auto", half, 512,
       LLAMA_FLASH_ATTN_TYPE_AUTO},
      {"threads" + std::to_string(cores) + "_ubatch512_fa_auto", cores, 512,
       LLAMA_FLASH_ATTN_TYPE_AUTO},
  };
  const double n = static_cast<double>(prompt.tokens.size());
  std::vector<std::vector<double>> decode_rates(settings.size()), token_rates(settings.size());
  // Round-robin, so each setting sees the machine's load at every moment.
  for (int run = 0; run < options.runs; ++run) {
    for (std::size_t i = 0; i < settings.size(); ++i) {
      llama_context_params params = llama_context_default_params();
      params.n_ctx = params.n_batch = prompt.context_size;
      params.n_ubatch = settings[i].ubatch;
      params.n_threads = params.n_threads_batch = settings[i].threads;
      params.flash_attn_type = settings[i].flash;
      decode_rates[i].push_back(
          n / (reference_prompt_decode_ms(model, prompt.tokens, params) / 1000.0));
      token_rates[i].push_back(reference_token_rate(model, prompt.tokens, params, 16));
    }
  }
  for (std::size_t i = 0; i < settings.size(); ++i) {
    figure(named("settings_prompt_decode_" + settings[i].name + "_tokens_per_s", options),
           median(decode_rates[i]), "tok/s", "info");
    figure(named("settings_answer_token_" + settings[i].name + "_tokens_per_s", options),
           median(token_rates[i]), "tok/s", "info");
  }
  note("settings: llama.cpp's own decode of the same " + std::to_string(prompt.tokens.size()) +
       "-token prompt and 16 tokens after it; " + std::to_string(cores) + " usable cores");
}

// ---- memory ----------------------------------------------------------------------

// A "VmHWM"/"VmRSS" line of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

double context_mib(llama_model* model, const QuestionPrompt& prompt) {
  if (!context_growth_mib) our_prompt_decode_ms(model, prompt, false);
  return *context_growth_mib;
}

void report_memory(llama_model* model, const QuestionPrompt& prompt, const Options& options) {
  const double file = static_cast<double>(std::filesystem::file_size(options.model)) / 1048576.0;
  const double context = context_mib(model, prompt);
  const double peak = status_mib("VmHWM");
  // Anonymous memory is what the kernel cannot drop and read back from the
  // file; file pages of a mapping count in the peak but can be reclaimed.
  figure(named("rss_anon_over_file_mib", options), status_mib("RssAnon") - file, "MiB", "info");
  figure(named("rss_anon_mib", options), status_mib("RssAnon"), "MiB", "info");
  figure(named("peak_rss_over_file_mib", options), peak - file, "MiB", "info");
  figure(named("peak_rss_mib", options), peak, "MiB", "info");
  figure(named("model_file_mib", options), file, "MiB", "info");
  figure(named("context_mib", options), context, "MiB", "info");
  note(
      "memory: peak over the whole run (every section before it); context = resident growth "
      "of one " +
      std::to_string(prompt.context_size) + "-token context with its prompt decoded");
}

// ---- main ------------------------------------------------------------------------

// --section takes one name or several joined by commas.
bool wants(const Options& options, const std::string& section) {
  if (options.section.empty()) return section != "settings";
  return ("," + options.section + ",").find("," + section + ",") != std::string::npos;
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  quiet_llama_log();
  if (auto started = init_backend(make_system_env(false)->backend_dir()); !started) {
    fail(started.error());
  }
  TempDir data;
  FixedEnv env;
  env.data = options.data.value_or(data.path());
  {
    auto slot = model_slot().lock();
    if (!slot) fail(slot.error());
    if (options.load.empty()) {
      auto model = load_model_file(options.model);
      if (!model) fail(model.error());
      **slot = std::move(*model);
    } else {
      if (options.load != "read" && options.load != "mmap") fail("--load takes read or mmap");
      llama_model_params params = llama_model_default_params();
      params.n_gpu_layers = 0;
      params.load_mode = options.load == "read" ? LLAMA_LOAD_MODE_NONE : LLAMA_LOAD_MODE_MMAP;
      **slot = LlamaModelPtr(llama_model_load_from_file(options.model.c_str(), params));
      if (!**slot) fail("the model did not load with --load " + options.load);
    }
    note("model " + (options.load.empty() ? std::string("loaded as the app does")
                                          : "loaded with --load " + options.load));
  }
  llama_model* model = (**model_slot().lock()).get();
  const PromptTexts texts = builtin_prompt_texts();
  if (!options.shape.empty()) {
    char description[128];
    llama_model_desc(model, description, sizeof description);
    note("shape " + options.shape + ": " + description + ", " +
         std::to_string(llama_model_n_layer(model)) + " layers, width " +
         std::to_string(llama_model_n_embd(model)) + ", " +
         std::to_string(llama_model_n_head(model)) + "/" +
         std::to_string(llama_model_n_head_kv(model)) + " heads, " +
         std::to_string(llama_model_n_params(model) / 1000000) + " M parameters");
    write_profile(env);
  }
  std::optional<QuestionPrompt> prompt;
  auto realistic = [&]() -> const QuestionPrompt& {
    if (!prompt) {
      if (options.embed && !is_embedding_model_loaded()) load_embedding_model(env, *options.embed);
      prompt = question_prompt(model, env, texts, realistic_conversation());
    }
    return *prompt;
  };
  // The realistic question first: it builds the index and the passage
  // vectors and brings the model's pages in, outside every timing.
  if (!options.shape.empty()) realistic();
  if (wants(options, "prompt")) report_prompt_decode(model, realistic(), options);
  if (wants(options, "first-piece-parts")) report_first_piece_parts(env, texts, options);
  if (wants(options, "first-piece")) report_first_piece(env, texts, options);
  if (wants(options, "loop")) report_loops(model, env, texts, options);
  if (wants(options, "settings")) report_settings(model, realistic(), options);
  if (wants(options, "memory")) report_memory(model, realistic(), options);
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  return ardimon::bench::main_with_cleanup([&] { return ardimon::bench::run(argc, argv); });
}
