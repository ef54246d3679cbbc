#include "rag/knowledge_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>

#include "inference/unicode_text.h"
#include "rag/builtin_texts.h"
#include "rag/terms.h"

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

// A section's date line, read and cut out of its text; the line right after
// a "## " heading only.
std::optional<SectionDates> take_date_line(std::string& section) {
  if (!section.starts_with("## ")) return std::nullopt;
  const auto start = section.find('\n');
  if (start == std::string::npos) return std::nullopt;
  const auto end = std::min(section.find('\n', start + 1), section.size());
  const std::string_view line = std::string_view(section).substr(start + 1, end - start - 1);
  if (!looks_like_date_line(line)) return std::nullopt;
  auto dates = parse_date_line(line);
  section.erase(start, end - start);
  return dates ? std::optional(*dates) : std::nullopt;
}

std::optional<CalendarDate> latest_check(const std::vector<Passage>& passages) {
  std::optional<CalendarDate> latest;
  for (const Passage& passage : passages) {
    if (passage.dates && (!latest || passage.dates->checked > *latest))
      latest = passage.dates->checked;
  }
  return latest;
}

// Indices handed out by knowledge_index after the built-in one, all kept.
struct UpdatedIndices {
  std::mutex mutex;
  std::list<KnowledgeIndex> kept;
  std::atomic<const KnowledgeIndex*> current{nullptr};
};

UpdatedIndices& updated_indices() {
  static UpdatedIndices* indices = new UpdatedIndices;
  return *indices;
}

Passage make_passage(std::string text, const Abbreviations& abbreviations) {
  Passage passage{std::move(text), {}, 0, 0, {}, {}, {}, {}};
  for (std::string& term : extract_terms(passage.text, abbreviations))
    ++passage.term_counts[std::move(term)];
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

std::string_view first_line(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

}  // namespace

std::string document_title(std::string_view document, std::size_t position) {
  for (std::string_view line : split_lines(document)) {
    if (line.starts_with("# ")) {
      std::string_view title = trim_unicode_white_space(line.substr(2));
      if (!title.empty()) return std::string(title);
    }
  }
  return "Документ " + std::to_string(position + 1);
}

std::string section_heading(std::string_view section, std::string_view title) {
  std::string_view line = first_line(section);
  for (std::string_view mark : {"## ", "# "}) {
    if (!line.starts_with(mark)) continue;
    std::string_view heading = trim_unicode_white_space(line.substr(mark.size()));
    if (!heading.empty()) return std::string(heading);
  }
  return std::string(title);
}

std::vector<std::string> cut_sections(std::string_view document) {
  std::vector<std::string> sections;
  std::string buffer;
  for (std::string_view line : split_lines(document)) {
    const bool heading = line.starts_with("## ");
    if (heading && !trim_unicode_white_space(buffer).empty()) {
      sections.emplace_back(trim_unicode_white_space(buffer));
      buffer.clear();
    }
    buffer.append(line);
    buffer.push_back('\n');
  }
  if (!trim_unicode_white_space(buffer).empty())
    sections.emplace_back(trim_unicode_white_space(buffer));
  return sections;
}

std::string section_key(std::string_view document_name, std::string_view heading,
                        std::size_t occurrence) {
  std::string key = std::string(document_name) + "#" + std::string(heading);
  if (occurrence > 1) key += "#" + std::to_string(occurrence);
  return key;
}

KnowledgeIndex build_knowledge_index(const std::vector<std::string>& documents,
                                     std::string_view synonyms, const RankingConstants& constants,
                                     const std::vector<std::string>& names) {
  Abbreviations abbreviations = find_abbreviations(synonyms);
  for (const std::string& document : documents) abbreviations.merge(find_abbreviations(document));
  KnowledgeIndex index;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    KnowledgeDocument entry{d < names.size() ? names[d] : std::to_string(d + 1),
                            document_title(documents[d], d),
                            documents[d],
                            index.passages.size(),
                            0,
                            document_site(documents[d])};
    std::unordered_map<std::string, std::size_t> headings_seen;
    for (std::string& section : cut_sections(documents[d])) {
      std::optional<SectionDates> dates = take_date_line(section);
      Passage passage = make_passage(std::move(section), abbreviations);
      passage.dates = dates;
      passage.document = d;
      passage.section = entry.passage_count++;
      passage.heading = section_heading(passage.text, entry.title);
      passage.site = section_site(passage.text, entry.site);
      passage.key = section_key(entry.name, passage.heading, ++headings_seen[passage.heading]);
      index.passages.push_back(std::move(passage));
    }
    index.documents.push_back(std::move(entry));
  }
  index.term_weights = compute_weights(index.passages);
  index.edition = latest_check(index.passages);
  SynonymTable table = parse_synonyms(synonyms, abbreviations);
  index.words = build_word_index(index.passages, index.term_weights, std::move(abbreviations),
                                 std::move(table), constants);
  return index;
}

const KnowledgeIndex& knowledge_index() {
  if (const KnowledgeIndex* updated = updated_indices().current.load(std::memory_order_acquire))
    return *updated;
  // A function-local static: C++ guarantees one build, with concurrent first
  // callers waiting for it.
  static const KnowledgeIndex index = [] {
    std::vector<std::string> documents;
    for (const BuiltinText& text : knowledge_documents())
      documents.push_back(unscramble_text(text));
    return build_knowledge_index(documents, builtin_synonyms(), {}, knowledge_document_names());
  }();
  return index;
}

void use_knowledge_index(KnowledgeIndex index) {
  UpdatedIndices& indices = updated_indices();
  std::lock_guard lock(indices.mutex);
  indices.kept.push_back(std::move(index));
  indices.current.store(&indices.kept.back(), std::memory_order_release);
}

std::optional<std::string> passage_notice(const KnowledgeIndex& index, std::size_t passage,
                                          CalendarDate today) {
  const Passage& found = index.passages[passage];
  return outdated_notice(found.dates, found.site, today);
}

}  // namespace ardimon
