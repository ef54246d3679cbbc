// The model catalogue: the two main-model tiers and the embedding model,
// where their files live (data directory, resource directory, beside the
// executable), the per-tier marker records, the tier chosen for this machine,
// the conversion of the old single-model layout, and the tier state reply.
//
// Thread contract: no state in memory; every function reads the file system
// and the settings anew and may run on any thread at the same time. Nothing
// here reports a failure: unresolvable directories and unreadable files read
// as absent, failed writes and renames are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace ardimon {

enum class ModelTier { small, medium };
enum class TierChoice { small, medium, auto_ };

// "small" or "medium".
std::string_view tier_text(ModelTier tier);
// The tier named exactly "small" or "medium"; nothing for any other text.
std::optional<ModelTier> tier_from_text(std::string_view text);

// 16 GiB: under the automatic choice, the least memory for the medium tier.
inline constexpr std::uint64_t MEDIUM_MIN_MEMORY = 1ull << 34;

// `modelTier` of "settings.json", read anew on every call: exactly "small"
// or "medium", anything else (or no readable setting) is auto.
TierChoice read_tier_choice(const Env& env);
// Small where no GPU takes the model's layers; otherwise medium when the
// memory query reports at least MEDIUM_MIN_MEMORY.
ModelTier automatic_tier(const Env& env);
// The tier the next preparation uses: the explicit choice, else automatic.
ModelTier resolve_tier(const Env& env);
// The same for a choice already read.
ModelTier tier_for_choice(const Env& env, TierChoice choice);

// Fixed local names: "model-s.gguf", "model-m.gguf"; "embed.gguf"; the
// draft model of faster answers "draft.gguf".
std::string default_file_name(ModelTier tier);
std::string default_embed_file_name();
std::string default_draft_file_name();

// More than 5 bytes, ends with ".gguf", only ASCII letters, digits, "-",
// "." and "_".
bool usable_file_name(std::string_view name);

// In the data directory: models/model-s.gguf or models/model-m.gguf,
// models/embed.gguf and models/draft.gguf. Nothing when the data directory
// cannot be resolved.
std::optional<std::filesystem::path> model_file_path(const Env& env, ModelTier tier);
std::optional<std::filesystem::path> embed_model_path(const Env& env);
std::optional<std::filesystem::path> draft_model_path(const Env& env);

// The first existing candidate (of any kind) for the tier, in this order:
// data dir models/NAME, resource dir models/NAME, executable dir
// models/NAME, executable dir models/main.gguf, executable dir main.gguf.
std::optional<std::filesystem::path> find_local_model(const Env& env, ModelTier tier);
// The same over models/embed.gguf in the data, resource and executable dirs.
std::optional<std::filesystem::path> find_local_embedding_model(const Env& env);
// The same over models/draft.gguf.
std::optional<std::filesystem::path> find_local_draft_model(const Env& env);
// Whether answers of a chat model of `tier` use the draft: the medium
// tier's do; the small tier's do not, since a draft of a third of its size
// costs about what its proposals save.
bool tier_uses_draft(ModelTier tier);
// The draft model that goes with a chat model of `tier`:
// find_local_draft_model() for a tier that uses one, else nothing.
std::optional<std::filesystem::path> draft_model_for(const Env& env, ModelTier tier);

// The model server's manifest. Keys "small", "medium", "small-h",
// "medium-h", "embed", "embed-h", "knowledge", "knowledge-h", "draft", "draft-h"; null, absent or
// non-string values leave the member empty, other keys are ignored.
struct ModelManifest {
  std::optional<std::string> small, medium, small_h, medium_h, embed, embed_h;
  std::optional<std::string> knowledge, knowledge_h;  // the knowledge pack
  std::optional<std::string> draft, draft_h;          // the draft of faster answers
  bool operator==(const ModelManifest&) const = default;
};

// Nothing unless `json` is exactly one JSON object.
std::optional<ModelManifest> parse_manifest(std::string_view json);

// A tier's marker record (models/model-s.source, models/model-m.source).
struct LocalModel {
  std::string tier;
  std::string file;
  std::string hash;       // "" when the marker has none
  bool imported = false;  // the user's own file, not one from the model server
  bool operator==(const LocalModel&) const = default;
};

// A marker text: "tier" and "file" required strings, "hash" an optional
// string, "imported" true for an imported file; other keys ignored. Nothing
// for anything else.
std::optional<LocalModel> parse_marker(std::string_view text);

std::optional<std::filesystem::path> marker_path(const Env& env, ModelTier tier);
// Nothing when the marker is missing, unreadable or invalid.
std::optional<LocalModel> read_marker(const Env& env, ModelTier tier);
// {"tier":...,"file":...,"hash":...} compactly, then "imported":true for an
// imported file.
std::string marker_text(const LocalModel& marker);
// Replaces the tier's marker with {"tier":...,"file":...,"hash":...}
// through "<marker>.tmp", flushed to the disk and renamed. A failure is
// ignored.
void write_marker(const Env& env, ModelTier tier, std::string_view file, std::string_view hash);

// Moves models/main.gguf and models/main.source of the old layout to the
// names of the tier that main.source records (else the automatic tier).
// Each move happens only when its source exists and its target does not.
void migrate_legacy_layout(const Env& env);

// The `get_model_tier_state` reply: current, auto, mediumAllowed,
// smallDownloaded, mediumDownloaded, ramGb, smallImported, mediumImported,
// autoTier (what auto gives here), gpu (whether a GPU takes the layers), in
// that order; each *Imported is {"file", "bytes"} of the user's own file
// installed for that tier, or null.
nlohmann::ordered_json model_tier_state(const Env& env);

}  // namespace ardimon
