#include "models/knowledge_update.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/data_folders.h"
#include "base/durable_write.h"
#include "base/os_error.h"
#include "models/sha256.h"
#include "rag/builtin_texts.h"
#include "rag/knowledge_index.h"
#include "rag/knowledge_pack.h"
#include "rag/knowledge_reader.h"

namespace ardimon {
namespace {

constexpr const char* kKnowledgeFolder = "knowledge";
constexpr const char* kPackFileName = "knowledge-pack.json";

bool usable_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("read(" + path.string() + "): " + ec.message());
  if (size > kKnowledgePackMaxBytes) {
    return std::unexpected("read(" + path.string() + "): larger than a knowledge pack");
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) return std::unexpected("read(" + path.string() + "): cannot read");
  return text;
}

std::expected<KnowledgePack, std::string> read_pack(const std::filesystem::path& path,
                                                    CalendarDate today) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_knowledge_pack(*text, knowledge_documents().size(), today);
}

std::filesystem::path part_of(const std::filesystem::path& saved) {
  return saved.string() + ".part";
}

// The saved pack is this one already: nothing to fetch.
bool is_saved(const std::filesystem::path& saved, const std::string& digest) {
  std::error_code ec;
  if (!std::filesystem::exists(saved, ec)) return false;
  auto local = sha256_file_hex(saved);
  return local && same_digest(*local, digest);
}

void put_in_use(const KnowledgePack& pack) { use_knowledge_index(build_pack_index(pack)); }

// Held while a pack is compared with the reference in use and put in place,
// so a slow start-up read of the saved pack cannot undo a newer download.
std::mutex& pack_change_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::optional<std::filesystem::path> knowledge_pack_path(const Env& env) {
  auto data = env.data_dir();
  if (!data) return std::nullopt;
  return *data / kKnowledgeFolder / kPackFileName;
}

bool usable_pack_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json") && std::ranges::all_of(name, usable_byte);
}

bool use_saved_knowledge_pack(const Env& env) {
  auto path = knowledge_pack_path(env);
  if (!path) return false;
  std::lock_guard lock(pack_change_mutex());
  // A download the previous run did not finish; no download runs now, as
  // they hold the same lock.
  ::unlink(part_of(*path).c_str());
  auto pack = read_pack(*path, env.today());
  if (!pack || !supersedes(*pack, knowledge_index())) return false;
  put_in_use(*pack);
  return true;
}

std::expected<bool, std::string> update_knowledge_pack(AppState& state, const Env& env,
                                                       const ModelServerConfig& server,
                                                       const ModelManifest& manifest) {
  if (!manifest.knowledge || !manifest.knowledge_h) return false;
  if (!usable_pack_name(*manifest.knowledge)) {
    return std::unexpected("unusable knowledge pack name: " + *manifest.knowledge);
  }
  auto data = env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  auto folder = create_data_folder(*data, kKnowledgeFolder);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path saved = *folder / kPackFileName;
  std::lock_guard lock(pack_change_mutex());
  if (is_saved(saved, *manifest.knowledge_h)) return false;

  const std::filesystem::path part = part_of(saved);
  auto downloaded = download_checked_file(server, *manifest.knowledge, *manifest.knowledge_h,
                                          kKnowledgePackMaxBytes, part);
  if (!downloaded) return std::unexpected(downloaded.error());
  auto pack = read_pack(part, env.today());
  if (!pack || !supersedes(*pack, knowledge_index())) {
    ::unlink(part.c_str());
    if (!pack) return std::unexpected(pack.error());
    return false;
  }
  if (std::rename(part.c_str(), saved.c_str()) != 0) {
    const int error = errno;
    ::unlink(part.c_str());
    return std::unexpected("rename(" + part.string() + " -> " + saved.string() +
                           "): " + os_error_text(error));
  }
  flush_directory(*folder);
  put_in_use(*pack);
  try {
    state.emit(kKnowledgeUpdatedEvent, knowledge_edition_json(knowledge_index()));
  } catch (...) {
    // A failing event sink does not undo the update.
  }
  return true;
}

}  // namespace ardimon
