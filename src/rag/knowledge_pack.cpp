#include "rag/knowledge_pack.h"

#include "rag/builtin_texts.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "rag/knowledge_bounds.h"
#include "rag/section_dates.h"

namespace ardimon {
namespace {

using nlohmann::json;

std::unexpected<std::string> unsound(const std::string& why) {
  return std::unexpected("not a sound knowledge pack: " + why);
}

// A document's name is part of every source's key (NAME#HEADING): it is
// short, one line and holds no "#".
bool usable_document_name(std::string_view name) {
  if (name.size() > kMaxDocumentNameBytes || name.find('#') != std::string_view::npos) return false;
  const bool has_line_breaks =
      std::ranges::any_of(name, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
  return !has_line_breaks && remove_control_characters(name) == name;
}

std::expected<std::vector<KnowledgePackDocument>, std::string> read_documents(
    const json& list, std::size_t document_count) {
  if (!list.is_array()) return unsound("\"documents\" is not a list");
  if (list.size() != document_count) {
    return unsound("expected " + std::to_string(document_count) + " documents, found " +
                   std::to_string(list.size()));
  }
  std::vector<KnowledgePackDocument> documents;
  std::unordered_set<std::string> names;
  for (const json& entry : list) {
    const auto n = std::to_string(documents.size() + 1);
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("text") || !entry["text"].is_string()) {
      return unsound("document " + n + " is not {name, text}");
    }
    KnowledgePackDocument document{entry["name"].get<std::string>(),
                                   remove_control_characters(entry["text"].get<std::string>())};
    if (document.name.empty() || document.text.empty()) {
      return unsound("document " + n + " has an empty name or text");
    }
    // The name is part of every source's key: it must tell the documents
    // apart and stay a short line.
    if (!usable_document_name(document.name)) {
      return unsound("document " + n + " has a name that is too long, not one line or holds \"#\"");
    }
    if (!names.insert(document.name).second) {
      return unsound("document " + n + " has the name of an earlier one");
    }
    documents.push_back(std::move(document));
  }
  return documents;
}

std::vector<std::string> texts_of(const KnowledgePack& pack) {
  std::vector<std::string> texts;
  for (const KnowledgePackDocument& document : pack.documents) texts.push_back(document.text);
  return texts;
}

std::vector<std::string> names_of(const KnowledgePack& pack) {
  std::vector<std::string> names;
  for (const KnowledgePackDocument& document : pack.documents) names.push_back(document.name);
  return names;
}

}  // namespace

std::expected<KnowledgePack, std::string> parse_knowledge_pack(std::string_view text,
                                                               std::size_t document_count,
                                                               CalendarDate today) {
  if (text.size() > kKnowledgePackMaxBytes) return unsound("larger than a knowledge pack");
  // Deep nesting costs memory for every level; it is refused on the bytes.
  if (!json_depth_within(text, kMaxPackJsonDepth)) {
    return unsound("nested more than " + std::to_string(kMaxPackJsonDepth) + " deep");
  }
  // The parser refuses bytes that are not UTF-8, so every text is valid.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return unsound("not one JSON object");
  if (!root.contains("format") || !root["format"].is_number_integer() ||
      root["format"].get<std::int64_t>() != kKnowledgePackFormat) {
    return unsound("\"format\" is not " + std::to_string(kKnowledgePackFormat));
  }
  if (!root.contains("version") || !root["version"].is_number_unsigned() ||
      root["version"].get<std::uint64_t>() == 0) {
    return unsound("\"version\" is not a whole number from 1");
  }
  KnowledgePack pack;
  pack.version = root["version"].get<std::uint64_t>();
  std::optional<CalendarDate> date;
  if (root.contains("date") && root["date"].is_string())
    date = parse_iso_date(root["date"].get<std::string>());
  if (!date) return unsound("\"date\" is not YYYY-MM-DD");
  pack.date = *date;
  if (!root.contains("documents")) return unsound("no \"documents\"");
  auto documents = read_documents(root["documents"], document_count);
  if (!documents) return std::unexpected(documents.error());
  pack.documents = std::move(*documents);
  if (root.contains("synonyms")) {
    if (!root["synonyms"].is_string()) return unsound("\"synonyms\" is not text");
    pack.synonyms = remove_control_characters(root["synonyms"].get<std::string>());
    if (pack.synonyms->size() > kMaxSynonymBytes) {
      return unsound("\"synonyms\" is longer than " + std::to_string(kMaxSynonymBytes) + " bytes");
    }
  }
  const std::vector<std::string> texts = texts_of(pack);
  if (auto problems = knowledge_problems(texts, today); !problems.empty()) {
    return unsound(problems.front());
  }
  if (!latest_check_date(texts)) return unsound("no dated section");
  // A date in the future would rank the pack above every later one.
  if (pack.date > latest_allowed_date(today)) {
    return unsound("\"date\" " + iso_date_text(pack.date) + " is after today");
  }
  return pack;
}

CalendarDate pack_edition(const KnowledgePack& pack) {
  const std::optional<CalendarDate> checked = latest_check_date(texts_of(pack));
  return checked ? std::min(*checked, pack.date) : pack.date;
}

std::string encode_knowledge_pack(const KnowledgePack& pack) {
  nlohmann::ordered_json root = {{"format", kKnowledgePackFormat},
                                 {"version", pack.version},
                                 {"date", iso_date_text(pack.date)},
                                 {"documents", nlohmann::ordered_json::array()}};
  for (const KnowledgePackDocument& document : pack.documents) {
    root["documents"].push_back({{"name", document.name}, {"text", document.text}});
  }
  if (pack.synonyms) root["synonyms"] = *pack.synonyms;
  return root.dump(1) + "\n";
}

KnowledgeIndex build_pack_index(const KnowledgePack& pack) {
  // A pack without a synonym table of its own keeps the built-in one.
  KnowledgeIndex index = build_knowledge_index(
      texts_of(pack), pack.synonyms ? *pack.synonyms : builtin_synonyms(), {}, names_of(pack));
  index.edition = pack_edition(pack);
  index.pack_version = pack.version;
  return index;
}

bool supersedes(const KnowledgePack& pack, const KnowledgeIndex& current) {
  const CalendarDate edition = pack_edition(pack);
  if (!current.edition || edition > *current.edition) return true;
  return edition == *current.edition && pack.version > current.pack_version;
}

}  // namespace ardimon
