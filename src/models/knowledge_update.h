// Updating the reference without a new release: the knowledge pack the
// model server publishes beside the models ("knowledge" and "knowledge-h" in
// its manifest) is downloaded through the models' verified path, checked
// like the built-in documents, saved as knowledge/knowledge-pack.json in the
// data directory and put in use in place of the built-in documents, which
// stay the fallback: a pack that is damaged, cut short, unsound or not newer
// never replaces anything.
//
// Thread contract: blocking; run on a worker thread. Both functions may run
// from any thread at once: one lock orders their comparisons and changes, so
// an older pack never replaces a newer one; putting an index in use is safe
// while retrievals run (knowledge_index.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/app_state.h"
#include "base/env.h"
#include "models/catalogue.h"
#include "models/download.h"

namespace ardimon {

// Sent when an updated reference was put in use; the payload is
// knowledge_edition_json of the new reference.
inline constexpr const char* kKnowledgeUpdatedEvent = "knowledge-updated";

// The saved pack, data directory knowledge/knowledge-pack.json.
std::optional<std::filesystem::path> knowledge_pack_path(const Env& env);

// A pack file name the app puts into an address: more than five bytes,
// ending in ".json", ASCII letters, digits, "-", "." and "_" only.
bool usable_pack_name(std::string_view name);

// At start-up: deletes what a download cut short left
// (knowledge-pack.json.part), then puts the saved pack in use when it is
// sound on Env::today and newer than the reference in use. True when it was
// put in use; silent otherwise.
bool use_saved_knowledge_pack(const Env& env);

// With the update check: when `manifest` names a pack other than the saved
// one, downloads it, checks it and, when it is sound on Env::today and
// newer, saves it in place of the saved one (flushed, then renamed), puts it
// in use and sends kKnowledgeUpdatedEvent. True when a new pack was put in use, false when
// there was nothing newer; the failure text when the pack was refused.
std::expected<bool, std::string> update_knowledge_pack(AppState& state, const Env& env,
                                                       const ModelServerConfig& server,
                                                       const ModelManifest& manifest);

}  // namespace ardimon
