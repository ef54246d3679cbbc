// bench_speculative: answers with the draft model against the plain loop.
//
//   speed      answer tokens per second of run_generation with the draft
//              and without it, same question, greedy, alternating runs; the
//              share of proposed tokens the chat model kept
//   identical  whether greedy answers to `--answers` questions come out token
//              for token the same both ways
//
//   bench_speculative --model FILE --draft FILE [--tier NAME] [--runs N]
//                     [--tokens N] [--answers N] [--prompt-out FILE]
//
// --tier names the figures ("answer_speculative_vs_plain_small");
// --prompt-out writes the speed question's prompt text, which scripts/bench
// gives llama.cpp's own speculative tool.
//
// Single-threaded apart from llama.cpp's own threads.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "inference/runtime.h"
#include "inference/speculative.h"
#include "rag/builtin_texts.h"

namespace ardimon::bench {
namespace {

const char* const kQuestion =
    "Купил куртку неделю назад, она не подошла по размеру. Могу ли я вернуть её в магазин и "
    "получить деньги, если чек потерялся?";

const char* const kQuestions[] = {
    "Как вернуть товар надлежащего качества?",
    "Можно ли вернуть деньги за бракованный телефон?",
    "Сколько дней есть на возврат одежды?",
    "Что делать, если магазин не принимает возврат?",
    "Как получить налоговый вычет за лечение?",
    "Как получить вычет за покупку квартиры?",
    "До какого числа подать декларацию 3-НДФЛ?",
    "Как узнать свою налоговую задолженность?",
    "Как записаться к врачу через Госуслуги?",
    "Как заменить паспорт в 45 лет?",
    "Как оформить загранпаспорт?",
    "Какие документы нужны для регистрации по месту жительства?",
    "Как составить семейный бюджет?",
    "Что такое финансовая подушка безопасности?",
    "Стоит ли брать кредит на отпуск?",
    "Как снизить платёж по ипотеке?",
    "Как вернуть деньги за неоказанную услугу?",
    "Что делать, если продавец обманул при покупке в интернете?",
    "Как получить социальный вычет за обучение ребёнка?",
    "Как оплатить налог на имущество?",
};

struct Options {
  std::filesystem::path model;
  std::filesystem::path draft;
  std::string tier;
  int runs = 4;
  std::uint32_t tokens = 128;
  int answers = 20;
  std::optional<std::filesystem::path> prompt_out;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--model") options.model = argv[i + 1];
    if (flag == "--draft") options.draft = argv[i + 1];
    if (flag == "--tier") options.tier = argv[i + 1];
    if (flag == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (flag == "--tokens") options.tokens = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (flag == "--answers") options.answers = std::atoi(argv[i + 1]);
    if (flag == "--prompt-out") options.prompt_out = argv[i + 1];
  }
  if (options.model.empty() || options.draft.empty()) fail("--model and --draft are required");
  if (options.runs < 1 || options.tokens < 2) fail("--runs must be >= 1 and --tokens >= 2");
  return options;
}

std::string named(const std::string& name, const Options& options) {
  return options.tier.empty() ? name : name + "_" + options.tier;
}

struct Timed {
  std::string text;
  std::int64_t first_ns = 0;  // the first piece
  std::int64_t last_ns = 0;   // the last piece
};

// One greedy answer, with the draft or without it, from a fresh context.
Timed answer(const Env& env, const PromptTexts& texts, const char* question, std::uint32_t tokens,
             bool fast) {
  // A continued answer would decode the prompt in another split, whose
  // logits differ in the last bits.
  conversation_state().clear();
  std::ofstream(*env.data_dir() / "settings.json") << (fast ? R"({"fastAnswers":true})" : "{}");
  Timed run;
  AppState state([&run](std::string_view name, const nlohmann::ordered_json&) {
    if (name != kGenerationTokenEvent) return;
    run.last_ns = now_ns();
    if (run.first_ns == 0) run.first_ns = run.last_ns;
  });
  GenerationEnv genv{state, env, nullptr, nullptr, [&texts] { return texts; }};
  auto reply = run_generation(
      GenerateRequest{{{"user", question}}, tokens, std::nullopt, std::nullopt}, genv);
  if (!reply) fail("run_generation: " + reply.error());
  run.text = std::move(reply->text);
  return run;
}

// Answer tokens after the first piece, over the time from the first piece
// to the last.
double tokens_per_s(llama_model* model, const Timed& run) {
  auto tokens = tokenize(model, run.text, Markers::as_text);
  if (!tokens || tokens->size() < 2) fail("too short an answer to time");
  const double seconds = ms_between(run.first_ns, run.last_ns) / 1000.0;
  return static_cast<double>(tokens->size() - 1) / seconds;
}

void report_speed(llama_model* model, const Env& env, const PromptTexts& texts,
                  const Options& options) {
  // Warm both ways once: pages, allocator, the draft's first prompt.
  answer(env, texts, kQuestion, options.tokens, false);
  answer(env, texts, kQuestion, options.tokens, true);
  std::vector<double> plain;
  std::vector<double> fast;
  std::vector<double> ratios;
  SpeculativeTotals& totals = speculative_totals();
  const std::uint64_t proposed = totals.proposed;
  const std::uint64_t kept = totals.kept;
  for (int i = 0; i < options.runs; ++i) {
    // Who goes first alternates, so neither always runs on a machine the
    // other has just warmed.
    const bool fast_first = i % 2 == 1;
    const Timed a = answer(env, texts, kQuestion, options.tokens, fast_first);
    const Timed b = answer(env, texts, kQuestion, options.tokens, !fast_first);
    const Timed& p = fast_first ? b : a;
    const Timed& f = fast_first ? a : b;
    plain.push_back(tokens_per_s(model, p));
    fast.push_back(tokens_per_s(model, f));
    ratios.push_back(fast.back() / plain.back());
  }
  const double rate = static_cast<double>(totals.kept - kept) /
                      static_cast<double>(std::max<std::uint64_t>(totals.proposed - proposed, 1));
  figure(named("answer_speculative_vs_plain", options), median(ratios), "",
         options.tier == "small" ? ">= 1.25" : ">= 1.6");
  figure(named("answer_speculative_tokens_per_s", options), median(fast), "tok/s", "info");
  figure(named("answer_plain_tokens_per_s", options), median(plain), "tok/s", "info");
  figure(named("speculative_acceptance_rate", options), rate, "", "info");
  figure(named("speculative_threads", options), decode_thread_count(), "", "info");
  note("speculative " + options.tier + ": " + std::to_string(options.tokens) +
       " answer tokens, greedy, " + std::to_string(decode_thread_count()) +
       " threads for both models; ratio = median of " + std::to_string(options.runs) +
       " paired alternating runs");
}

void report_identical(const Env& env, const PromptTexts& texts, const Options& options) {
  int same = 0;
  const int count = std::min<int>(options.answers, std::size(kQuestions));
  for (int i = 0; i < count; ++i) {
    const Timed plain = answer(env, texts, kQuestions[i], 64, false);
    const Timed fast = answer(env, texts, kQuestions[i], 64, true);
    if (plain.text == fast.text) {
      ++same;
    } else {
      note("differs: " + std::string(kQuestions[i]) + "\n#   plain: " + plain.text +
           "\n#   fast:  " + fast.text);
    }
  }
  figure("speculative_greedy_identical", same == count ? 1.0 : 0.0, "",
         "1 (" + std::to_string(same) + " of " + std::to_string(count) + " greedy answers of 64 " +
             "tokens the same)");
}

void write_prompt(const std::filesystem::path& path, const PromptTexts& texts, const Env& env) {
  const std::vector<ChatMessage> messages{{"user", kQuestion}};
  std::ofstream(path) << build_chat_prompt(messages, std::nullopt, std::nullopt, std::nullopt,
                                           texts, env.today())
                             .joined();
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  quiet_llama_log();
  // One thread count for the whole run, which the figures name and the
  // peer tool is given.
  if (!std::getenv("ARDIMON_DECODE_THREADS")) {
    setenv("ARDIMON_DECODE_THREADS", std::to_string(decode_thread_count()).c_str(), 1);
  }
  if (auto started = init_backend(make_system_env(false)->backend_dir()); !started) {
    fail(started.error());
  }
  TempDir data;
  FixedEnv env;
  env.data = data.path();
  llama_model* model = nullptr;
  {
    auto slot = model_slot().lock();
    if (!slot) fail(slot.error());
    auto loaded = load_model_file(options.model);
    if (!loaded) fail(loaded.error());
    **slot = std::move(*loaded);
    model = (**slot).get();
    load_draft_for(model, options.draft, std::nullopt);
  }
  {
    auto draft = draft_slot().lock();
    if (!draft || !(*draft)->model) fail("the draft did not load or has another vocabulary");
  }
  const PromptTexts texts = builtin_prompt_texts();
  if (options.prompt_out) write_prompt(*options.prompt_out, texts, env);
  report_speed(model, env, texts, options);
  if (options.answers > 0) report_identical(env, texts, options);
  return 0;
}

}  // namespace
}  // namespace ardimon::bench

int main(int argc, char** argv) {
  return ardimon::bench::main_with_cleanup([&] { return ardimon::bench::run(argc, argv); });
}
