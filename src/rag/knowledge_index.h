// KnowledgeIndex: the built-in knowledge documents cut into passages (one per
// "## " section), the terms of every passage with their counts, a weight
// for every term, and the word ranking's postings and synonyms.
//
// Thread contract: build_knowledge_index is a pure function. knowledge_index()
// builds the process-wide index once; concurrent first callers wait for that
// one build. The index is read-only afterwards and shared without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rag/word_ranking.h"

namespace ardimon {

struct Passage {
  std::string text;  // the section, trimmed; begins with its heading line if it has one
  std::unordered_map<std::string, std::uint32_t> term_counts;
  std::size_t document = 0;  // position of its document in the fixed order
  std::size_t section = 0;   // position among its document's sections
  std::string heading;       // the "## " line's text, else the document's title
};

// One knowledge document as the reader sees it.
struct KnowledgeDocument {
  std::string title;  // the "# " line's text, else "Документ N"
  std::string text;   // the whole document as stored
  std::size_t first_passage = 0;
  std::size_t passage_count = 0;
};

struct KnowledgeIndex {
  std::vector<Passage> passages;  // a passage's position is its identity
  std::unordered_map<std::string, float> term_weights;
  std::vector<KnowledgeDocument> documents;  // in the fixed order, one per given text
  WordIndex words;
};

// The sections of one document, each trimmed, in order.
std::vector<std::string> cut_sections(std::string_view document);

// The text of a document's first "# " line, else "Документ N" (N from 1).
std::string document_title(std::string_view document, std::size_t position);

// The heading a reader sees for a section: its "## " or "# " line without
// the number signs, else the document's title.
std::string section_heading(std::string_view section, std::string_view title);

// Passages of all documents in order, with weights ln(N / df + 1); terms
// keep the abbreviations the documents and the synonym table write.
KnowledgeIndex build_knowledge_index(const std::vector<std::string>& documents,
                                     std::string_view synonyms = {},
                                     const RankingConstants& constants = {});

// The index of the built-in documents and synonyms, built on the first call.
const KnowledgeIndex& knowledge_index();

}  // namespace ardimon
