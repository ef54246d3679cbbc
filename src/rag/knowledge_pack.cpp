#include "rag/knowledge_pack.h"

#include "rag/builtin_texts.h"

#include <nlohmann/json.hpp>

#include "rag/section_dates.h"

namespace ardimon {
namespace {

using nlohmann::json;

std::unexpected<std::string> unsound(const std::string& why) {
  return std::unexpected("not a sound knowledge pack: " + why);
}

std::expected<std::vector<KnowledgePackDocument>, std::string> read_documents(
    const json& list, std::size_t document_count) {
  if (!list.is_array()) return unsound("\"documents\" is not a list");
  if (list.size() != document_count) {
    return unsound("expected " + std::to_string(document_count) + " documents, found " +
                   std::to_string(list.size()));
  }
  std::vector<KnowledgePackDocument> documents;
  for (const json& entry : list) {
    const auto n = std::to_string(documents.size() + 1);
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("text") || !entry["text"].is_string()) {
      return unsound("document " + n + " is not {name, text}");
    }
    KnowledgePackDocument document{entry["name"].get<std::string>(),
                                   entry["text"].get<std::string>()};
    if (document.name.empty() || document.text.empty()) {
      return unsound("document " + n + " has an empty name or text");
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

}  // namespace

std::expected<KnowledgePack, std::string> parse_knowledge_pack(std::string_view text,
                                                               std::size_t document_count) {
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
    pack.synonyms = root["synonyms"].get<std::string>();
  }
  if (auto problems = knowledge_problems(texts_of(pack)); !problems.empty()) {
    return unsound(problems.front());
  }
  return pack;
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
  KnowledgeIndex index =
      build_knowledge_index(texts_of(pack), pack.synonyms ? *pack.synonyms : builtin_synonyms());
  index.edition = pack.date;
  index.pack_version = pack.version;
  return index;
}

bool supersedes(const KnowledgePack& pack, const KnowledgeIndex& current) {
  if (!current.edition || pack.date > *current.edition) return true;
  return pack.date == *current.edition && pack.version > current.pack_version;
}

}  // namespace ardimon
