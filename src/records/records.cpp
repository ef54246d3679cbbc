#include "records/records.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "records/documents.h"

namespace ardimon {
namespace {

using json = nlohmann::json;

// A top-level value as the readers need it: its text when it is a string,
// nothing for every other JSON type.
using TopValue = std::optional<std::string>;

// Collects the top-level members of a JSON object while it is parsed, and
// stops the parse as soon as the root is not an object or a top-level key
// comes twice (a DOM parse would silently keep one of the two).
class TopLevelScanner final : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, TopValue, std::less<>> members;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return false;
    pending_key_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(TopValue value) {
    if (depth_ == 0) return false;
    if (depth_ == 1) members[pending_key_] = std::move(value);
    return true;
  }
  bool open() {
    if (depth_ == 1) members[pending_key_] = std::nullopt;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string pending_key_;
  std::set<std::string, std::less<>> seen_;
};

// The top-level members of `text`, or nothing when it is not exactly one
// JSON object followed by nothing but white space, or repeats a key.
std::optional<std::map<std::string, TopValue, std::less<>>> scan_object(std::string_view text) {
  // The parser would skip a byte order mark; a document starting with one
  // is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TopLevelScanner scanner;
  try {
    if (!json::sax_parse(text, &scanner, json::input_format_t::json, true)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return std::move(scanner.members);
}

// Reads `key` into `field`: absent leaves it, a string fills it, any other
// type makes the record unusable (false).
bool take_string(const std::map<std::string, TopValue, std::less<>>& members, std::string_view key,
                 std::string& field) {
  const auto it = members.find(key);
  if (it == members.end()) return true;
  if (!it->second) return false;
  field = *it->second;
  return true;
}

}  // namespace

std::optional<std::string> read_model_tier_setting(std::string_view settings_text) {
  auto members = scan_object(settings_text);
  if (!members) return std::nullopt;
  const auto it = members->find("modelTier");
  if (it == members->end()) return std::nullopt;
  return it->second;
}

bool read_fast_answers_setting(std::string_view settings_text) {
  const json settings = json::parse(settings_text, nullptr, false);
  if (!settings.is_object()) return false;
  const auto it = settings.find("fastAnswers");
  return it != settings.end() && *it == true;
}

std::optional<UserProfile> parse_user_profile(std::string_view text) {
  auto members = scan_object(text);
  if (!members) return std::nullopt;
  UserProfile profile;
  if (!take_string(*members, "fullName", profile.full_name) ||
      !take_string(*members, "birthDate", profile.birth_date) ||
      !take_string(*members, "address", profile.address)) {
    return std::nullopt;
  }
  return profile;
}

std::optional<UserProfile> load_user_profile(const Env& env) {
  auto text = read_document_quietly(env, DocumentName::profile);
  if (!text) return std::nullopt;
  return parse_user_profile(*text);
}

std::optional<std::string> load_model_tier_setting(const Env& env) {
  auto text = read_document_quietly(env, DocumentName::settings);
  if (!text) return std::nullopt;
  return read_model_tier_setting(*text);
}

bool load_fast_answers_setting(const Env& env) {
  auto text = read_document_quietly(env, DocumentName::settings);
  return text && read_fast_answers_setting(*text);
}

}  // namespace ardimon
