// The records the backend reads out of the interface's documents: the model
// size choice (`modelTier` in "settings.json") and the user's profile
// ("profile.json"). Readers are strict: anything doubtful reads as nothing.
//
// Thread contract: pure functions over their arguments (the load_ forms read
// the file anew on each call); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace ardimon {

// The top-level `modelTier` string of a settings text. Nothing when the text
// is not exactly one JSON object (trailing white space allowed), or the key
// is missing, given twice, or not a string.
std::optional<std::string> read_model_tier_setting(std::string_view settings_text);

struct UserProfile {
  std::string full_name;   // `fullName`
  std::string birth_date;  // `birthDate`, free text
  std::string address;     // `address`
  bool operator==(const UserProfile&) const = default;
};

// A profile text as a record: each of `fullName`, `birthDate`, `address` is
// optional ("" when absent) but must be a string when present. Nothing when
// the text is not exactly one JSON object, a top-level key is given twice, or
// a known key has another type (null included). Other keys are ignored.
std::optional<UserProfile> parse_user_profile(std::string_view text);

// Whether answers may use the draft model (`fastAnswers` of a settings
// text): only when the text is one JSON object whose `fastAnswers` is true,
// so a missing or unreadable setting keeps the default, off. On a processor
// that other work keeps busy, checking several tokens costs about as much
// as decoding them one by one, and the draft's own decodes come on top.
bool read_fast_answers_setting(std::string_view settings_text);

// The same, read from the documents; any failure to read gives nothing.
std::optional<UserProfile> load_user_profile(const Env& env);
std::optional<std::string> load_model_tier_setting(const Env& env);
bool load_fast_answers_setting(const Env& env);

}  // namespace ardimon
