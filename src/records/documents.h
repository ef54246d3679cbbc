// The interface's three documents (settings, conversations, profile): where
// they live in the data directory, how they are read whole, and how a save
// replaces one without ever leaving a half-written file under its name.
//
// Thread contract: every function is safe from any thread. Saves of the same
// document must not overlap (the callers run them on one thread); readers
// may run during a save and see either the old or the new text, whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace ardimon {

enum class DocumentName { settings, conversations, profile };

// "settings.json", "conversations.json" or "profile.json".
std::string_view document_file_name(DocumentName name);

// The data directory joined with the document's file name, or
// "cannot resolve AppLocalData path: " + reason.
std::expected<std::filesystem::path, std::string> document_path(const Env& env, DocumentName name);

// The document's whole text; "" when the file does not exist; otherwise the
// failure text ("read(" + path + "): " + reason).
std::expected<std::string, std::string> read_document(const Env& env, DocumentName name);

// Replaces the document with `text` through "<name>.json.tmp" and a rename.
std::expected<void, std::string> write_document(const Env& env, DocumentName name,
                                                std::string_view text);

// Writes `text` to `file` (created or truncated, owner-only) and flushes it
// to the disk; a failed write removes the file. The caller renames it into
// place (and flushes the folder) when it should take effect.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& file,
                                                    std::string_view text);

// Any file read whole the same way: its text, nothing when it does not
// exist, or "read(" + path + "): " + reason (UTF-8 checked strictly).
std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path);

// For the backend's own readers: the text, or nothing on any failure
// (a missing file included). Never reports anything.
std::optional<std::string> read_document_quietly(const Env& env, DocumentName name);

}  // namespace ardimon
