// The two link rules over any text, against their plain definitions: a
// site link begins with the site's https address (with or without "www.")
// and a slash, or with "mailto:"; an external link begins with "https://",
// "http://" or "mailto:" in any letter case. Neither holds a control byte
// or a space anywhere, since the system's opener would cut or misread the
// link there. Nothing else gets through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "links/links.h"

namespace {

constexpr std::string_view kSiteHost = "ardimon.example";

bool has_control_or_space(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

bool plain_site_rule(std::string_view url) {
  if (has_control_or_space(url)) return false;
  using ardimon::fuzz::starts_with;
  return starts_with(url, "https://ardimon.example/") ||
         starts_with(url, "https://www.ardimon.example/") || starts_with(url, "mailto:");
}

bool plain_external_rule(std::string_view url) {
  if (has_control_or_space(url)) return false;
  std::string lower(url.substr(0, 8));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using ardimon::fuzz::starts_with;
  return starts_with(lower, "https://") || starts_with(lower, "http://") ||
         starts_with(lower, "mailto:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  const bool site = ardimon::is_site_link(url, kSiteHost);
  const bool external = ardimon::is_external_link(url);
  FUZZ_CHECK(site == plain_site_rule(url));
  FUZZ_CHECK(external == plain_external_rule(url));
  // Every site link is also an external one.
  if (site) FUZZ_CHECK(external);
  return 0;
}
