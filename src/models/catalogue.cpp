#include "models/catalogue.h"

#include <algorithm>
#include <vector>

#include "base/durable_write.h"
#include "records/documents.h"
#include "records/records.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kLegacyModelName = "main.gguf";
constexpr std::string_view kLegacyMarkerName = "main.source";

std::string marker_file_name(ModelTier tier) {
  return tier == ModelTier::medium ? "model-m.source" : "model-s.source";
}

std::optional<fs::path> data_models_dir(const Env& env) {
  auto data = env.data_dir();
  if (!data) return std::nullopt;
  return *data / "models";
}

// Exists, whatever its kind: its metadata can be read (a dangling link or a
// path behind a closed directory cannot).
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// Something is at `path` itself, a dangling link included; a move must not
// replace it.
bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  const auto found = std::ranges::find_if(candidates, has_metadata);
  if (found == candidates.end()) return std::nullopt;
  return *found;
}

// models/NAME in each base directory that can be resolved, in the order
// data, resources, executable.
std::vector<fs::path> models_candidates(const Env& env, const std::string& name) {
  std::vector<fs::path> candidates;
  if (auto data = env.data_dir()) candidates.push_back(*data / "models" / name);
  if (auto resources = env.resource_dir()) candidates.push_back(*resources / "models" / name);
  if (auto exe = env.executable_dir()) candidates.push_back(*exe / "models" / name);
  return candidates;
}

// The whole file as UTF-8 text, or nothing on any failure.
std::optional<std::string> read_quietly(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<json> parse_object(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A string member's text; nothing when it is absent or of another type.
std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool usable_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void move_if_free(const fs::path& from, const fs::path& to) {
  if (!has_metadata(from) || occupied(to)) return;
  std::error_code ignored;
  fs::rename(from, to, ignored);
}

// The tier an old main.source records: its "tier" when that is exactly
// "small" or "medium", otherwise the automatic rule.
ModelTier legacy_tier(const Env& env, const fs::path& legacy_marker) {
  auto text = read_quietly(legacy_marker);
  auto marker = text ? parse_marker(*text) : std::nullopt;
  auto tier = marker ? tier_from_text(marker->tier) : std::nullopt;
  return tier.value_or(automatic_tier(env));
}

// {"file", "bytes"} of the tier's installed file when its marker says the
// user imported it; null otherwise.
nlohmann::ordered_json imported_model(const Env& env, ModelTier tier) {
  auto marker = read_marker(env, tier);
  auto file = model_file_path(env, tier);
  if (!marker || !marker->imported || !file) return nullptr;
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(*file, ec);
  if (ec) return nullptr;
  return {{"file", marker->file}, {"bytes", bytes}};
}

// The size of the tier's model file in use, wherever it was found; null
// when there is none.
nlohmann::ordered_json local_model_bytes(const Env& env, ModelTier tier) {
  auto file = find_local_model(env, tier);
  if (!file) return nullptr;
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(*file, ec);
  if (ec) return nullptr;
  return bytes;
}

}  // namespace

std::string_view tier_text(ModelTier tier) {
  return tier == ModelTier::medium ? "medium" : "small";
}

std::optional<ModelTier> tier_from_text(std::string_view text) {
  if (text == "small") return ModelTier::small;
  if (text == "medium") return ModelTier::medium;
  return std::nullopt;
}

TierChoice read_tier_choice(const Env& env) {
  const auto setting = load_model_tier_setting(env);
  if (!setting) return TierChoice::auto_;
  if (*setting == "small") return TierChoice::small;
  if (*setting == "medium") return TierChoice::medium;
  return TierChoice::auto_;
}

ModelTier automatic_tier(const Env& env) {
  // On the CPU the medium model takes minutes before its first word.
  if (!env.gpu_takes_layers()) return ModelTier::small;
  const auto memory = env.installed_memory_bytes();
  return memory && *memory >= MEDIUM_MIN_MEMORY ? ModelTier::medium : ModelTier::small;
}

ModelTier resolve_tier(const Env& env) { return tier_for_choice(env, read_tier_choice(env)); }

ModelTier tier_for_choice(const Env& env, TierChoice choice) {
  switch (choice) {
    case TierChoice::small:
      return ModelTier::small;
    case TierChoice::medium:
      return ModelTier::medium;
    case TierChoice::auto_:
      break;
  }
  return automatic_tier(env);
}

std::string default_file_name(ModelTier tier) {
  return tier == ModelTier::medium ? "model-m.gguf" : "model-s.gguf";
}

std::string default_embed_file_name() { return "embed.gguf"; }

std::string default_draft_file_name() { return "draft.gguf"; }

bool usable_file_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".gguf") && std::ranges::all_of(name, usable_name_byte);
}

std::optional<fs::path> model_file_path(const Env& env, ModelTier tier) {
  auto models = data_models_dir(env);
  if (!models) return std::nullopt;
  return *models / default_file_name(tier);
}

std::optional<fs::path> embed_model_path(const Env& env) {
  auto models = data_models_dir(env);
  if (!models) return std::nullopt;
  return *models / default_embed_file_name();
}

std::optional<fs::path> draft_model_path(const Env& env) {
  auto models = data_models_dir(env);
  if (!models) return std::nullopt;
  return *models / default_draft_file_name();
}

std::optional<fs::path> find_local_model(const Env& env, ModelTier tier) {
  std::vector<fs::path> candidates = models_candidates(env, default_file_name(tier));
  // One file shipped beside the executable serves either tier.
  if (auto exe = env.executable_dir()) {
    candidates.push_back(*exe / "models" / kLegacyModelName);
    candidates.push_back(*exe / kLegacyModelName);
  }
  return first_existing(candidates);
}

std::optional<fs::path> find_local_embedding_model(const Env& env) {
  return first_existing(models_candidates(env, default_embed_file_name()));
}

std::optional<fs::path> find_local_draft_model(const Env& env) {
  return first_existing(models_candidates(env, default_draft_file_name()));
}

bool tier_uses_draft(ModelTier tier) { return tier == ModelTier::medium; }

std::optional<fs::path> draft_model_for(const Env& env, ModelTier tier) {
  if (!tier_uses_draft(tier)) return std::nullopt;
  return find_local_draft_model(env);
}

std::optional<ModelManifest> parse_manifest(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  return ModelManifest{
      string_member(*object, "small"),     string_member(*object, "medium"),
      string_member(*object, "small-h"),   string_member(*object, "medium-h"),
      string_member(*object, "embed"),     string_member(*object, "embed-h"),
      string_member(*object, "knowledge"), string_member(*object, "knowledge-h"),
      string_member(*object, "draft"),     string_member(*object, "draft-h"),
  };
}

std::optional<LocalModel> parse_marker(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  auto tier = string_member(*object, "tier");
  auto file = string_member(*object, "file");
  if (!tier || !file) return std::nullopt;
  // A null "hash" counts as a missing one; any other non-text value spoils
  // the marker.
  auto hash = string_member(*object, "hash");
  if (!hash && object->contains("hash") && !(*object)["hash"].is_null()) return std::nullopt;
  const auto imported = object->find("imported");
  return LocalModel{std::move(*tier), std::move(*file), hash.value_or(std::string()),
                    imported != object->end() && *imported == true};
}

std::optional<fs::path> marker_path(const Env& env, ModelTier tier) {
  auto models = data_models_dir(env);
  if (!models) return std::nullopt;
  return *models / marker_file_name(tier);
}

std::optional<LocalModel> read_marker(const Env& env, ModelTier tier) {
  auto path = marker_path(env, tier);
  if (!path) return std::nullopt;
  auto text = read_quietly(*path);
  if (!text) return std::nullopt;
  return parse_marker(*text);
}

std::string marker_text(const LocalModel& marker) {
  nlohmann::ordered_json json;
  json["tier"] = marker.tier;
  json["file"] = marker.file;
  json["hash"] = marker.hash;
  if (marker.imported) json["imported"] = true;
  // Replacement characters rather than an exception for a name that is not
  // UTF-8; such a marker still reads back.
  return json.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_marker(const Env& env, ModelTier tier, std::string_view file, std::string_view hash) {
  auto path = marker_path(env, tier);
  if (!path) return;
  const fs::path tmp = path->string() + ".tmp";
  const LocalModel marker{std::string(tier_text(tier)), std::string(file), std::string(hash)};
  if (!write_file_durably(tmp, marker_text(marker))) return;
  std::error_code ec;
  fs::rename(tmp, *path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return;
  }
  flush_directory(path->parent_path());
}

void migrate_legacy_layout(const Env& env) {
  auto models = data_models_dir(env);
  if (!models) return;
  const fs::path legacy_model = *models / kLegacyModelName;
  if (!has_metadata(legacy_model)) return;
  const fs::path legacy_marker = *models / kLegacyMarkerName;
  const ModelTier tier = legacy_tier(env, legacy_marker);
  move_if_free(legacy_model, *models / default_file_name(tier));
  move_if_free(legacy_marker, *models / marker_file_name(tier));
}

nlohmann::ordered_json model_tier_state(const Env& env) {
  // One reading of the settings, so "current" and "auto" agree even when a
  // save lands in between.
  const TierChoice choice = read_tier_choice(env);
  const auto memory = env.installed_memory_bytes();
  nlohmann::ordered_json state;
  state["current"] = tier_text(tier_for_choice(env, choice));
  state["auto"] = choice == TierChoice::auto_;
  state["mediumAllowed"] = true;
  state["smallDownloaded"] = find_local_model(env, ModelTier::small).has_value();
  state["mediumDownloaded"] = find_local_model(env, ModelTier::medium).has_value();
  state["ramGb"] = memory ? *memory >> 30 : std::uint64_t{0};
  state["smallImported"] = imported_model(env, ModelTier::small);
  state["mediumImported"] = imported_model(env, ModelTier::medium);
  state["autoTier"] = tier_text(automatic_tier(env));
  state["gpu"] = env.gpu_takes_layers();
  state["smallBytes"] = local_model_bytes(env, ModelTier::small);
  state["mediumBytes"] = local_model_bytes(env, ModelTier::medium);
  return state;
}

}  // namespace ardimon
