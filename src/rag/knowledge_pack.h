// The knowledge pack: the reference documents published beside the models,
// so the reference can be corrected without a new release of the program.
//
// A pack is one UTF-8 JSON object:
//
//   {
//     "format": 1,
//     "version": 3,                 // a whole number from 1, raised with every pack
//     "date": "2026-12-21",         // the day its facts were checked as a whole
//     "documents": [                // exactly as many as the program has, in their order
//       {"name": "01-vozvrat.md", "text": "# Возврат…"},
//       …
//     ],
//     "synonyms": "…"               // optional: data/knowledge/synonyms.txt
//   }
//
// Other keys are ignored. A pack is sound only when its arrays and objects
// nest at most kMaxPackJsonDepth deep (seen before anything is parsed),
// every field has its type, its date is no later than today (with the
// allowance of knowledge_bounds.h), the documents have distinct one-line
// names without "#" of at most kMaxDocumentNameBytes and
// pass knowledge_problems (every section dated, none after today, every
// introduction naming its site, every section within the bounds) and the
// synonym table, if any, is text within kMaxSynonymBytes. Control
// characters are taken out of the texts as the pack is read, so no question
// ever meets one.
//
// A pack's edition is the day its content holds for: the latest check day
// of its sections, or its own date when that is earlier. A date the
// sections do not bear out never makes a pack look newer. A pack replaces
// the reference in use only when it is newer: a later edition, or the same
// edition with a higher version (the built-in documents count as version 0
// of their latest check day).
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/calendar.h"
#include "rag/knowledge_index.h"

namespace ardimon {

inline constexpr int kKnowledgePackFormat = 1;

// A pack larger than this is not one (the ten documents are about 0.4 MB).
inline constexpr std::uint64_t kKnowledgePackMaxBytes = 16 * 1048576;

struct KnowledgePackDocument {
  std::string name;  // the source file's name, "01-vozvrat.md"
  std::string text;
  bool operator==(const KnowledgePackDocument&) const = default;
};

struct KnowledgePack {
  std::uint64_t version = 0;
  CalendarDate date;
  std::vector<KnowledgePackDocument> documents;
  std::optional<std::string> synonyms;
  bool operator==(const KnowledgePack&) const = default;
};

// The pack in `json` when it is sound on `today` and holds
// `document_count` documents, its texts without control characters; else
// why not.
std::expected<KnowledgePack, std::string> parse_knowledge_pack(std::string_view json,
                                                               std::size_t document_count,
                                                               CalendarDate today);

// The day the pack's content holds for (see above).
CalendarDate pack_edition(const KnowledgePack& pack);

// The pack as its JSON text.
std::string encode_knowledge_pack(const KnowledgePack& pack);

// The index of the pack's documents, dated by its edition, its documents
// named as in the pack.
KnowledgeIndex build_pack_index(const KnowledgePack& pack);

// Whether `pack` is newer than the reference `current` was built from.
bool supersedes(const KnowledgePack& pack, const KnowledgeIndex& current);

}  // namespace ardimon
