// SynonymTable: the words people use for one thing («квартплата»,
// «коммуналка», «ЖКУ»), read from a text of one group a line, terms
// separated by " / ", lines beginning with "#" being comments. Each term of a
// group is kept as the terms extract_terms gives for it, so a question meets
// a group in the same word forms in which it meets the passages.
//
// Thread contract: parse_synonyms is a pure function; a table is read-only
// once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rag/terms.h"

namespace ardimon {

// One term of a group: its words as terms, in order (one for «загран»,
// two for «центр занятости»).
using SynonymPhrase = std::vector<std::string>;

struct SynonymGroup {
  std::vector<SynonymPhrase> phrases;  // at least two
};

using SynonymTable = std::vector<SynonymGroup>;

// The groups of `text`. A term that yields no word is left out, and so is a
// group left with fewer than two terms.
SynonymTable parse_synonyms(std::string_view text, const Abbreviations& abbreviations);

}  // namespace ardimon
