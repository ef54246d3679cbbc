// KnowledgeIndex: the built-in knowledge documents cut into passages (one per
// "## " section), the terms of every passage with their counts, and a weight
// for every term.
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

namespace ardimon {

struct Passage {
  std::string text;  // the section, trimmed; begins with its heading line if it has one
  std::unordered_map<std::string, std::uint32_t> term_counts;
};

struct KnowledgeIndex {
  std::vector<Passage> passages;  // a passage's position is its identity
  std::unordered_map<std::string, float> term_weights;
};

// The sections of one document, each trimmed, in order.
std::vector<std::string> cut_sections(std::string_view document);

// Passages of all documents in order, with weights ln(N / df + 1).
KnowledgeIndex build_knowledge_index(const std::vector<std::string>& documents);

// The index of the built-in documents, built on the first call.
const KnowledgeIndex& knowledge_index();

}  // namespace ardimon
