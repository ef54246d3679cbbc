#include "models/hub_catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "models/catalogue.h"

namespace ardimon {

extern const std::string_view kHubCatalogueJson;

namespace {

using nlohmann::json;

constexpr std::array kRoles = {HubRole::small, HubRole::medium, HubRole::embed, HubRole::draft};

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

bool usable_repo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find('/', slash + 1) != std::string_view::npos) return false;
  return std::all_of(repo.begin(), repo.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

HubFile read_entry(const json& entry) {
  HubFile file;
  file.repo = entry.at("repo").get<std::string>();
  file.revision = entry.at("revision").get<std::string>();
  file.file = entry.at("file").get<std::string>();
  file.bytes = entry.at("bytes").get<std::uint64_t>();
  file.sha256 = entry.at("sha256").get<std::string>();
  file.title = entry.at("title").get<std::string>();
  file.licence = entry.at("licence").get<std::string>();
  return file;
}

// The catalogue is part of the program: a malformed one is a build fault,
// caught by the catalogue's tests, so it may stop the program here.
HubCatalogue read_catalogue() {
  const json parsed = json::parse(kHubCatalogueJson);
  HubCatalogue catalogue;
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    catalogue.files[i] = read_entry(parsed.at(std::string(hub_role_text(kRoles[i]))));
    if (!well_formed(catalogue.files[i])) std::abort();
  }
  return catalogue;
}

const json* listed_entry(const json& listing, std::string_view name) {
  for (const json& item : listing) {
    if (!item.is_object()) continue;
    auto path = item.find("path");
    if (path != item.end() && path->is_string() && *path == name) return &item;
  }
  return nullptr;
}

}  // namespace

std::string_view hub_role_text(HubRole role) {
  switch (role) {
    case HubRole::small:
      return "small";
    case HubRole::medium:
      return "medium";
    case HubRole::embed:
      return "embed";
    case HubRole::draft:
      return "draft";
  }
  return "small";
}

const HubCatalogue& builtin_hub_catalogue() {
  static const HubCatalogue catalogue = read_catalogue();
  return catalogue;
}

const HubFile& hub_file(HubRole role) { return builtin_hub_catalogue().at(role); }

std::string hub_file_url(std::string_view endpoint, const HubFile& file) {
  return std::string(endpoint) + "/" + file.repo + "/resolve/" + file.revision + "/" + file.file;
}

std::string hub_listing_url(std::string_view endpoint, const HubFile& file) {
  return std::string(endpoint) + "/api/models/" + file.repo + "/tree/" + file.revision;
}

std::expected<HubFile, std::string> complete_from_listing(const HubFile& file,
                                                          std::string_view listing_json) {
  const json listing = json::parse(listing_json, nullptr, false);
  if (!listing.is_array()) return std::unexpected(std::string("the listing is not a file list"));
  const json* entry = listed_entry(listing, file.file);
  if (!entry) return std::unexpected("the listing does not name " + file.file);
  auto size = entry->find("size");
  auto lfs = entry->find("lfs");
  if (size == entry->end() || !size->is_number_unsigned() || lfs == entry->end() ||
      !lfs->is_object() || !lfs->contains("oid") || !(*lfs)["oid"].is_string()) {
    return std::unexpected("the listing gives no size or digest for " + file.file);
  }
  HubFile completed = file;
  completed.bytes = size->get<std::uint64_t>();
  completed.sha256 = (*lfs)["oid"].get<std::string>();
  if (completed.sha256.size() != 64 || !all_hex(completed.sha256)) {
    return std::unexpected("the listing's digest of " + file.file + " is not a SHA-256");
  }
  if (file.bytes != 0 && file.bytes != completed.bytes) {
    return std::unexpected("the listing's size of " + file.file + " differs from the catalogue's");
  }
  if (!file.sha256.empty() && file.sha256 != completed.sha256) {
    return std::unexpected("the listing's digest of " + file.file +
                           " differs from the catalogue's");
  }
  return completed;
}

std::expected<std::string, std::string> hub_endpoint_from(const char* value) {
  if (!value || *value == '\0') return std::string(kDefaultHubEndpoint);
  std::string endpoint(value);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (!endpoint.starts_with("https://") || endpoint.size() <= 8) {
    return std::unexpected("HF_ENDPOINT must be an https:// address: " + std::string(value));
  }
  return endpoint;
}

bool well_formed(const HubFile& file) {
  return usable_repo(file.repo) && usable_file_name(file.file) && file.revision.size() == 40 &&
         all_hex(file.revision) &&
         (file.sha256.empty() || (file.sha256.size() == 64 && all_hex(file.sha256)));
}

}  // namespace ardimon
