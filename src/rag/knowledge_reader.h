// The built-in reference as a person reads it, without any model: search
// across its sections with the answers' own ranking, the list of documents
// with their sections, and one document in full. Replies are the JSON the
// interface receives.
//
// Thread contract: every function reads the shared index (built on first
// use) and may run on any thread; search_knowledge may embed the query with
// the process-wide embedding model, which guards itself, so callers keep it
// off the interface thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rag/knowledge_index.h"

namespace ardimon {

// {total, sections: [{document, heading, text, position, section[, notice]}]}
// for the query in `index`: every section that matches it, best first. The
// sections an answer's retrieval would take come first, in its order, then
// the rest of those the words or the meaning bring up, then every other
// section holding one of the query's words (or its synonyms); total counts
// them. Nothing for a blank query or one the retrieval declines. "notice" is the warning of a
// section that may be out of date `today`; "section" is its section_key.
nlohmann::ordered_json search_knowledge(const KnowledgeIndex& index, std::string_view query,
                                        CalendarDate today);

// [{id, title, sections: [heading, ...], keys: [section_key, ...]}] of
// every document, in order; keys[i] belongs to sections[i].
nlohmann::ordered_json knowledge_documents_json(const KnowledgeIndex& index);

// {title, text, sections: [{heading, text[, notice]}]} of document `id`.
std::expected<nlohmann::ordered_json, std::string> knowledge_document_json(
    const KnowledgeIndex& index, std::size_t id, CalendarDate today);

// {date}: the day of the reference in use as "21.12.2026", null when unknown.
nlohmann::ordered_json knowledge_edition_json(const KnowledgeIndex& index);

}  // namespace ardimon
