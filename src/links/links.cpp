#include "links/links.h"

#include <algorithm>
#include <array>

namespace ardimon {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string copy(text);
  std::ranges::transform(copy, copy.begin(), ascii_lower);
  return copy;
}

// True when `url` begins with `scheme_and_www`, then `host`, then "/".
bool starts_with_site(std::string_view url, std::string_view scheme_and_www,
                      std::string_view host) {
  if (!url.starts_with(scheme_and_www)) return false;
  url.remove_prefix(scheme_and_www.size());
  if (!url.starts_with(host)) return false;
  url.remove_prefix(host.size());
  return url.starts_with('/');
}

// A line break or other control byte (a space included) would be read by
// the system's opener as the end of the link or as something else entirely.
bool has_control_byte(std::string_view url) {
  return std::ranges::any_of(url, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

bool is_site_link(std::string_view url, std::string_view site_host) {
  if (has_control_byte(url)) return false;
  return starts_with_site(url, "https://", site_host) ||
         starts_with_site(url, "https://www.", site_host) || url.starts_with("mailto:");
}

bool is_external_link(std::string_view url) {
  if (url.empty() || has_control_byte(url)) return false;
  const std::string lower = ascii_lowercase(url);
  constexpr std::array<std::string_view, 3> kSchemes = {"https://", "http://", "mailto:"};
  return std::ranges::any_of(kSchemes,
                             [&](std::string_view scheme) { return lower.starts_with(scheme); });
}

std::expected<void, std::string> open_in_system(ProcessSpawner& spawner, const std::string& program,
                                                const std::string& url) {
  auto started = spawner.spawn_detached(program, url);
  if (!started) return std::unexpected("open_url: " + started.error());
  return {};
}

std::expected<void, std::string> open_url(ProcessSpawner& spawner, const Env& env,
                                          std::string_view site_host, const std::string& url) {
  if (!is_site_link(url, site_host)) return std::unexpected(std::string(kLinkRefusedText));
  return open_in_system(spawner, env.open_program(), url);
}

std::expected<void, std::string> open_external_url(ProcessSpawner& spawner, const Env& env,
                                                   const std::string& url) {
  if (!is_external_link(url)) return std::unexpected(std::string(kLinkRefusedText));
  return open_in_system(spawner, env.open_program(), url);
}

}  // namespace ardimon
