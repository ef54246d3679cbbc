// The marker and manifest readers over any file text, and the rule for
// file names taken from a manifest (they end up in a download address).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "models/catalogue.h"

namespace {

using nlohmann::json;

bool plain_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A usable name can go into a URL path and a marker as it is: no slash, no
// "..", nothing to escape.
void check_file_name(std::string_view name) {
  if (!ardimon::usable_file_name(name)) return;
  FUZZ_CHECK(name.size() > 5);
  FUZZ_CHECK(name.ends_with(".gguf"));
  for (char c : name) FUZZ_CHECK(plain_name_byte(c));
}

void check_marker(std::string_view text) {
  auto marker = ardimon::parse_marker(text);
  if (!marker) return;
  json plain = json::parse(text, nullptr, false);
  FUZZ_CHECK(!plain.is_discarded() && plain.is_object());
  FUZZ_CHECK(plain.at("tier").get<std::string>() == marker->tier);
  FUZZ_CHECK(plain.at("file").get<std::string>() == marker->file);
}

// Each member is the key's string as sent, or empty for anything else.
void check_member(const json& plain, const char* key, const std::optional<std::string>& member) {
  auto it = plain.find(key);
  const bool is_string = it != plain.end() && it->is_string();
  FUZZ_CHECK(member.has_value() == is_string);
  if (member) FUZZ_CHECK(*member == it->get_ref<const std::string&>());
  if (member) check_file_name(*member);
}

void check_manifest(std::string_view text) {
  auto manifest = ardimon::parse_manifest(text);
  if (!manifest) return;
  json plain = json::parse(text, nullptr, false);
  FUZZ_CHECK(!plain.is_discarded() && plain.is_object());
  check_member(plain, "small", manifest->small);
  check_member(plain, "medium", manifest->medium);
  check_member(plain, "small-h", manifest->small_h);
  check_member(plain, "medium-h", manifest->medium_h);
  check_member(plain, "embed", manifest->embed);
  check_member(plain, "embed-h", manifest->embed_h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_file_name(text);
  check_marker(text);
  check_manifest(text);
  return 0;
}
