// The question context of one answer: up to three retrieval queries drawn
// from the conversation (the last user turn, a joined follow-up, and a query
// the chat model rewrites itself), and the passages retrieval returns for
// them, joined into the passages text of the prompt.
//
// Thread contract: runs on the generation's worker thread while it holds the
// model lock; the model is used without further locking. Nothing here fails:
// every failure only means fewer queries or no passages.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "inference/chat_message.h"
#include "inference/prefix_state.h"
#include "inference/prompt_texts.h"

namespace ardimon {

// Where a passage comes from: its document (position in the fixed order),
// the section's heading and the section's position within the document, as
// they are in the reference in use; and the section's key (section_key),
// which still finds it after a newer reference has moved it.
struct PassageSource {
  std::size_t document = 0;
  std::string heading;
  std::size_t position = 0;
  std::string key;
  bool operator==(const PassageSource&) const = default;
};

struct RetrievedPassage {
  std::string text;
  PassageSource source;
  bool operator==(const RetrievedPassage&) const = default;
};

// Ranks the knowledge passages for the queries; returns 0 to 3, best first.
using RetrieveFn =
    std::function<std::vector<RetrievedPassage>(const std::vector<std::string>& queries)>;

// What an answer's prompt takes from the reference: the passages text, and
// where each of its passages comes from, in the same order.
struct QuestionContext {
  std::optional<std::string> passages;  // nothing when retrieval found none
  std::vector<PassageSource> sources;
};

// Passages joined with this between two of them.
inline constexpr const char* kPassageSeparator = "\n\n---\n\n";

// [last user turn], then the previous one joined to it when the last has at
// most 59 code points, then the model's rewrite when it is not blank.
std::vector<std::string> build_retrieval_queries(const std::vector<ChatMessage>& messages,
                                                 llama_model* model, const PromptTexts& texts,
                                                 const PromptStop& stop = {});

// A short greedy generation (at most 64 tokens, its own context) that writes
// a search query for `question`. Nothing on any failure, and nothing when
// `stop` asks to end it: it is asked while the question is read and before
// each token.
std::optional<std::string> rewrite_query(llama_model* model, std::string_view question,
                                         const PromptTexts& texts, const PromptStop& stop = {});

// The retrieved passages joined by kPassageSeparator (nothing when none),
// with their sources. Nothing is retrieved once `stop` asks to end.
QuestionContext prepare_question_context(const std::vector<ChatMessage>& messages,
                                         llama_model* model, const PromptTexts& texts,
                                         const RetrieveFn& retrieve, const PromptStop& stop = {});

}  // namespace ardimon
