// KnowledgeIndex: the built-in knowledge documents cut into passages (one per
// "## " section), the terms of every passage with their counts, a weight
// for every term, and the word ranking's postings and synonyms.
//
// Thread contract: build_knowledge_index is a pure function. knowledge_index()
// gives the index in use: the built-in documents' index, built once on first
// use (concurrent first callers wait for that one build), until
// use_knowledge_index puts an updated reference in its place. Every index
// handed out stays alive and unchanged until the process ends, so a caller
// keeps using the one it got while another thread swaps in the next; read
// the index once per task and do not mix positions of two indices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/calendar.h"
#include "rag/section_dates.h"
#include "rag/word_ranking.h"

namespace ardimon {

struct Passage {
  std::string text;  // the section, trimmed; begins with its heading line if it has one
  std::unordered_map<std::string, std::uint32_t> term_counts;
  std::size_t document = 0;           // position of its document in the fixed order
  std::size_t section = 0;            // position among its document's sections
  std::string heading;                // the "## " line's text, else the document's title
  std::optional<SectionDates> dates;  // from its date line; none without a good one
  std::string site;                   // where its facts are checked (section_site)
  std::string key;                    // section_key: what a source keeps of it
};

// One knowledge document as the reader sees it.
struct KnowledgeDocument {
  std::string name;   // its source file's name, "01-vozvrat.md"; else "N" (from 1)
  std::string title;  // the "# " line's text, else "Документ N"
  std::string text;   // the whole document as stored
  std::size_t first_passage = 0;
  std::size_t passage_count = 0;
  std::string site;  // where its facts are checked (document_site)
};

struct KnowledgeIndex {
  // A passage's position is its identity within this index; across indices
  // (a pack put in use since) only its key is.
  std::vector<Passage> passages;
  std::unordered_map<std::string, float> term_weights;
  std::vector<KnowledgeDocument> documents;  // in the fixed order, one per given text
  // The day the reference was put together: a pack's own date, else the
  // latest check day of any section; none without dated sections.
  std::optional<CalendarDate> edition;
  std::uint64_t pack_version = 0;  // 0 for the built-in documents
  WordIndex words;
};

// The sections of one document, each trimmed, in order.
std::vector<std::string> cut_sections(std::string_view document);

// The text of a document's first "# " line, else "Документ N" (N from 1).
std::string document_title(std::string_view document, std::size_t position);

// The heading a reader sees for a section: its "## " or "# " line without
// the number signs, else the document's title.
std::string section_heading(std::string_view section, std::string_view title);

// The key of a section that stays the same while a new reference moves,
// adds or removes other sections: "NAME#HEADING", its document's name and
// its heading, and "#K" after it for the K-th section (from 2) of that
// document with the same heading.
std::string section_key(std::string_view document_name, std::string_view heading,
                        std::size_t occurrence);

// Passages of all documents in order, with weights ln(N / df + 1); terms
// keep the abbreviations the documents and the synonym table write. A
// section's date line is read into its dates and left out of its text.
// `names` are the documents' names (missing ones are "N", from 1).
KnowledgeIndex build_knowledge_index(const std::vector<std::string>& documents,
                                     std::string_view synonyms = {},
                                     const RankingConstants& constants = {},
                                     const std::vector<std::string>& names = {});

// The index in use: the built-in documents' and synonyms' one, built on the
// first call, or the last given to use_knowledge_index.
const KnowledgeIndex& knowledge_index();

// Makes `index` the one knowledge_index gives from now on.
void use_knowledge_index(KnowledgeIndex index);

// The warning passage `passage` carries today, if it may be out of date.
std::optional<std::string> passage_notice(const KnowledgeIndex& index, std::size_t passage,
                                          CalendarDate today);

}  // namespace ardimon
