#include "rag/synonyms.h"

#include <algorithm>

#include "inference/unicode_text.h"

namespace ardimon {
namespace {

constexpr std::string_view kSeparator = " / ";

std::vector<std::string_view> split_terms(std::string_view line) {
  std::vector<std::string_view> terms;
  for (std::size_t at = line.find(kSeparator); at != std::string_view::npos;
       at = line.find(kSeparator)) {
    terms.push_back(line.substr(0, at));
    line.remove_prefix(at + kSeparator.size());
  }
  terms.push_back(line);
  return terms;
}

SynonymGroup parse_group(std::string_view line, const Abbreviations& abbreviations) {
  SynonymGroup group;
  for (std::string_view term : split_terms(line)) {
    SynonymPhrase phrase = extract_terms(term, abbreviations);
    if (phrase.empty()) continue;
    if (std::find(group.phrases.begin(), group.phrases.end(), phrase) != group.phrases.end())
      continue;  // «вклад» and «вклады» share a stem
    group.phrases.push_back(std::move(phrase));
  }
  return group;
}

}  // namespace

SynonymTable parse_synonyms(std::string_view text, const Abbreviations& abbreviations) {
  SynonymTable table;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trim_unicode_white_space(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.starts_with('#')) continue;
    SynonymGroup group = parse_group(line, abbreviations);
    if (group.phrases.size() >= 2) table.push_back(std::move(group));
  }
  return table;
}

}  // namespace ardimon
