#include "rag/knowledge_reader.h"

#include "rag/retrieval.h"
#include "rag/white_space.h"

namespace ardimon {

nlohmann::ordered_json search_knowledge(std::string_view query) {
  auto found = nlohmann::ordered_json::array();
  if (trim_white_space(query).empty()) return found;
  const KnowledgeIndex& index = knowledge_index();
  for (const ScoredPassage& best :
       rank_builtin_passages({std::string(query)}, kKnowledgeSearchLength)) {
    const Passage& passage = index.passages[best.index];
    found.push_back({{"document", passage.document},
                     {"heading", passage.heading},
                     {"text", passage.text},
                     {"position", passage.section}});
  }
  return found;
}

nlohmann::ordered_json knowledge_documents_json(const KnowledgeIndex& index) {
  auto documents = nlohmann::ordered_json::array();
  for (std::size_t id = 0; id < index.documents.size(); ++id) {
    const KnowledgeDocument& document = index.documents[id];
    auto sections = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < document.passage_count; ++i) {
      sections.push_back(index.passages[document.first_passage + i].heading);
    }
    documents.push_back({{"id", id}, {"title", document.title}, {"sections", sections}});
  }
  return documents;
}

std::expected<nlohmann::ordered_json, std::string> knowledge_document_json(
    const KnowledgeIndex& index, std::size_t id) {
  if (id >= index.documents.size()) {
    return std::unexpected("read_knowledge_document: no document " + std::to_string(id));
  }
  const KnowledgeDocument& document = index.documents[id];
  auto sections = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < document.passage_count; ++i) {
    const Passage& passage = index.passages[document.first_passage + i];
    sections.push_back({{"heading", passage.heading}, {"text", passage.text}});
  }
  return nlohmann::ordered_json{
      {"title", document.title}, {"text", document.text}, {"sections", sections}};
}

}  // namespace ardimon
