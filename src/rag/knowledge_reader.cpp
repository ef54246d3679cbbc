#include "rag/knowledge_reader.h"

#include <vector>

#include "inference/unicode_text.h"
#include "rag/retrieval.h"
#include "rag/word_ranking.h"

namespace ardimon {

namespace {

void add_notice(nlohmann::ordered_json& item, const KnowledgeIndex& index, std::size_t passage,
                CalendarDate today) {
  if (auto notice = passage_notice(index, passage, today)) item["notice"] = *notice;
}

// The retrieval's whole ranking, then every other passage holding a query
// word (or its synonym), by the words' score. A query the retrieval
// declines finds nothing: its words are not what the reference is about.
std::vector<std::size_t> matching_passages(const KnowledgeIndex& index, std::string_view query) {
  std::vector<std::size_t> found;
  if (trim_unicode_white_space(query).empty()) return found;
  std::vector<bool> taken(index.passages.size(), false);
  const std::string text(query);
  for (const ScoredPassage& best : rank_knowledge_passages(index, {text}, index.passages.size())) {
    taken[best.index] = true;
    found.push_back(best.index);
  }
  if (found.empty()) return found;
  for (const RankedPassage& holding : score_words(index, query_words(index, text))) {
    // A stem that only begins like a query word is no match of its own.
    if (taken[holding.index] || holding.words_matched == 0) continue;
    taken[holding.index] = true;
    found.push_back(holding.index);
  }
  return found;
}

}  // namespace

nlohmann::ordered_json search_knowledge(const KnowledgeIndex& index, std::string_view query,
                                        CalendarDate today) {
  auto sections = nlohmann::ordered_json::array();
  for (std::size_t found : matching_passages(index, query)) {
    const Passage& passage = index.passages[found];
    nlohmann::ordered_json item = {{"document", passage.document},
                                   {"heading", passage.heading},
                                   {"text", passage.text},
                                   {"position", passage.section},
                                   {"section", passage.key}};
    add_notice(item, index, found, today);
    sections.push_back(std::move(item));
  }
  return {{"total", sections.size()}, {"sections", std::move(sections)}};
}

nlohmann::ordered_json knowledge_documents_json(const KnowledgeIndex& index) {
  auto documents = nlohmann::ordered_json::array();
  for (std::size_t id = 0; id < index.documents.size(); ++id) {
    const KnowledgeDocument& document = index.documents[id];
    auto sections = nlohmann::ordered_json::array();
    auto keys = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < document.passage_count; ++i) {
      const Passage& passage = index.passages[document.first_passage + i];
      sections.push_back(passage.heading);
      keys.push_back(passage.key);
    }
    documents.push_back(
        {{"id", id}, {"title", document.title}, {"sections", sections}, {"keys", keys}});
  }
  return documents;
}

std::expected<nlohmann::ordered_json, std::string> knowledge_document_json(
    const KnowledgeIndex& index, std::size_t id, CalendarDate today) {
  if (id >= index.documents.size()) {
    return std::unexpected("read_knowledge_document: no document " + std::to_string(id));
  }
  const KnowledgeDocument& document = index.documents[id];
  auto sections = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < document.passage_count; ++i) {
    const std::size_t position = document.first_passage + i;
    const Passage& passage = index.passages[position];
    nlohmann::ordered_json section = {{"heading", passage.heading}, {"text", passage.text}};
    add_notice(section, index, position, today);
    sections.push_back(std::move(section));
  }
  return nlohmann::ordered_json{
      {"title", document.title}, {"text", document.text}, {"sections", sections}};
}

nlohmann::ordered_json knowledge_edition_json(const KnowledgeIndex& index) {
  if (!index.edition) return {{"date", nullptr}};
  return {{"date", russian_date_text(*index.edition)}};
}

}  // namespace ardimon
