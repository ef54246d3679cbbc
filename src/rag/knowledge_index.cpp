#include "rag/knowledge_index.h"

#include <algorithm>
#include <cmath>

#include "rag/builtin_texts.h"
#include "rag/terms.h"
#include "rag/white_space.h"

namespace ardimon {
namespace {

// Lines without their "\n" (and a "\r" just before it); a final "\n" adds no
// empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

Passage make_passage(std::string text) {
  Passage passage{std::move(text), {}};
  for (std::string& term : extract_terms(passage.text)) ++passage.term_counts[std::move(term)];
  return passage;
}

std::unordered_map<std::string, float> compute_weights(const std::vector<Passage>& passages) {
  std::unordered_map<std::string, std::uint32_t> document_frequency;
  for (const Passage& passage : passages) {
    for (const auto& [term, count] : passage.term_counts) ++document_frequency[term];
  }
  const auto n = static_cast<float>(std::max<std::size_t>(passages.size(), 1));
  std::unordered_map<std::string, float> weights;
  weights.reserve(document_frequency.size());
  for (const auto& [term, df] : document_frequency) {
    weights.emplace(term, std::log(n / static_cast<float>(df) + 1.0f));
  }
  return weights;
}

}  // namespace

std::vector<std::string> cut_sections(std::string_view document) {
  std::vector<std::string> sections;
  std::string buffer;
  for (std::string_view line : split_lines(document)) {
    const bool heading = line.starts_with("## ");
    if (heading && !trim_white_space(buffer).empty()) {
      sections.emplace_back(trim_white_space(buffer));
      buffer.clear();
    }
    buffer.append(line);
    buffer.push_back('\n');
  }
  if (!trim_white_space(buffer).empty()) sections.emplace_back(trim_white_space(buffer));
  return sections;
}

KnowledgeIndex build_knowledge_index(const std::vector<std::string>& documents) {
  KnowledgeIndex index;
  for (const std::string& document : documents) {
    for (std::string& section : cut_sections(document)) {
      index.passages.push_back(make_passage(std::move(section)));
    }
  }
  index.term_weights = compute_weights(index.passages);
  return index;
}

const KnowledgeIndex& knowledge_index() {
  // A function-local static: C++ guarantees one build, with concurrent first
  // callers waiting for it.
  static const KnowledgeIndex index = [] {
    std::vector<std::string> documents;
    for (const BuiltinText& text : knowledge_documents())
      documents.push_back(unscramble_text(text));
    return build_knowledge_index(documents);
  }();
  return index;
}

}  // namespace ardimon
