// The settings and profile readers over any document text. A record that
// reads must agree with what an ordinary JSON reader sees in the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "records/records.h"

namespace {

using nlohmann::json;

// The string under `key` as a plain JSON reader sees it ("" when absent).
std::string plain_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? std::string() : it->get<std::string>();
}

void check_profile(std::string_view text) {
  auto profile = ardimon::parse_user_profile(text);
  if (!profile) return;
  // Accepted means one JSON object whose known keys are strings.
  json plain = json::parse(text, nullptr, false);
  FUZZ_CHECK(!plain.is_discarded() && plain.is_object());
  FUZZ_CHECK(profile->full_name == plain_field(plain, "fullName"));
  FUZZ_CHECK(profile->birth_date == plain_field(plain, "birthDate"));
  FUZZ_CHECK(profile->address == plain_field(plain, "address"));
}

void check_tier(std::string_view text) {
  auto tier = ardimon::read_model_tier_setting(text);
  if (!tier) return;
  json plain = json::parse(text, nullptr, false);
  FUZZ_CHECK(!plain.is_discarded() && plain.is_object());
  FUZZ_CHECK(*tier == plain.at("modelTier").get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_profile(text);
  check_tier(text);
  return 0;
}
