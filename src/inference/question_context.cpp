#include "inference/question_context.h"

#include <algorithm>
#include <climits>

#include "inference/prefix_state.h"
#include "inference/prompt.h"
#include "inference/runtime.h"
#include "inference/unicode_text.h"

namespace ardimon {
namespace {

constexpr std::size_t kFollowUpLimit = 59;  // code points
constexpr int kRewriteTokenLimit = 64;
constexpr std::uint32_t kRewriteHeadroom = 80;

std::vector<const std::string*> user_turns(const std::vector<ChatMessage>& messages) {
  std::vector<const std::string*> turns;
  for (const ChatMessage& message : messages) {
    if (message.role == "user") turns.push_back(&message.content);
  }
  return turns;
}

// What every rewrite prompt opens with, up to the question.
Prompt rewrite_opening(const PromptTexts& texts) {
  Prompt opening;
  opening.marker("<|im_start|>").text("system\n");
  opening.text(trim_unicode_white_space(texts.sys_query_rewrite)).text("\n");
  opening.marker("<|im_end|>").text("\n").marker("<|im_start|>").text("user\n");
  return opening;
}

// The question stays text: a marker typed into it is read as its letters.
Prompt rewrite_prompt(std::string_view question, const PromptTexts& texts) {
  Prompt prompt = rewrite_opening(texts);
  prompt.text(question).marker("<|im_end|>").text("\n").marker("<|im_start|>");
  prompt.text("assistant\n").marker("<think>").text("\n\n").marker("</think>").text("\n\n");
  return prompt;
}

}  // namespace

std::optional<std::string> rewrite_query(llama_model* model, std::string_view question,
                                         const PromptTexts& texts, const PromptStop& stop) {
  auto tokens = rewrite_prompt(question, texts).tokens(model);
  if (!tokens || tokens->empty()) return std::nullopt;
  auto opening = rewrite_opening(texts).tokens(model);
  if (!opening) return std::nullopt;
  if (tokens->size() > static_cast<std::size_t>(INT32_MAX - kRewriteHeadroom)) return std::nullopt;
  const auto m = static_cast<std::int32_t>(tokens->size());
  const auto size = static_cast<std::uint32_t>(m) + kRewriteHeadroom;
  // A question longer than the model's trained context gives no usable
  // rewrite, and decoding it would take hours; retrieval goes on without.
  if (size > static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model), 0))) {
    return std::nullopt;
  }

  // Declared so that they are released in the order chain, batch, context.
  auto ctx = new_context(model, size);
  if (!ctx) return std::nullopt;
  TokenBatch batch = batch_new(static_cast<std::int32_t>(size));
  auto last = decode_prompt_reusing(*ctx, batch, model, *tokens, *opening, {}, stop);
  if (!last || !*last) return std::nullopt;
  SamplerChain chain;
  chain.add(llama_sampler_init_greedy());
  PieceDecoder decoder;

  std::string result;
  llama_pos position = m;
  llama_token token = chain.sample(*ctx, **last);
  for (int sampled = 1;; ++sampled) {
    if (stop && stop()) return std::nullopt;
    if (is_end_of_generation(model, token)) break;
    // A token without a piece adds nothing; the rewrite goes on.
    if (auto piece = token_piece(model, token, decoder)) result += *piece;
    batch_clear(batch);
    if (!batch_add(batch, token, position++, true)) return std::nullopt;
    if (!decode(*ctx, batch)) return std::nullopt;
    if (sampled == kRewriteTokenLimit) break;
    token = chain.sample(*ctx, 0);
  }
  return result;
}

std::vector<std::string> build_retrieval_queries(const std::vector<ChatMessage>& messages,
                                                 llama_model* model, const PromptTexts& texts,
                                                 const PromptStop& stop) {
  const std::vector<const std::string*> turns = user_turns(messages);
  if (turns.empty()) return {};
  const std::string& last = *turns.back();
  std::vector<std::string> queries{last};
  if (turns.size() >= 2 && count_code_points(last) <= kFollowUpLimit) {
    queries.push_back(*turns[turns.size() - 2] + "\n" + last);
  }
  if (auto rewritten = rewrite_query(model, last, texts, stop)) {
    std::string_view trimmed = trim_unicode_white_space(*rewritten);
    if (!trimmed.empty()) queries.emplace_back(trimmed);
  }
  return queries;
}

QuestionContext prepare_question_context(const std::vector<ChatMessage>& messages,
                                         llama_model* model, const PromptTexts& texts,
                                         const RetrieveFn& retrieve, const PromptStop& stop) {
  if (!retrieve) return {};
  const std::vector<std::string> queries = build_retrieval_queries(messages, model, texts, stop);
  if (stop && stop()) return {};
  const std::vector<RetrievedPassage> passages = retrieve(queries);
  QuestionContext context;
  for (const RetrievedPassage& passage : passages) {
    context.passages =
        context.passages ? *context.passages + kPassageSeparator + passage.text : passage.text;
    context.sources.push_back(passage.source);
  }
  return context;
}

}  // namespace ardimon
