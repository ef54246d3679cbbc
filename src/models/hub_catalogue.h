// The built-in catalogue of model files on Hugging Face's hub: for each role
// (the two chat tiers, the embedding model and the draft model of faster
// answers) the repository, the revision (a commit, so the content cannot
// change), the file name, its size and its SHA-256, read from
// hub_catalogue.json, which is compiled into the program. Where the
// catalogue holds no size (0) or no digest (""), the hub's own listing of
// that revision supplies them before the download.
//
// Thread contract: the catalogue is read once, on first use, and never
// changes; every function may run on any thread at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ardimon {

enum class HubRole { small, medium, embed, draft };

struct HubFile {
  std::string repo;      // "owner/name"
  std::string revision;  // 40 hexadecimal digits
  std::string file;      // the file's name in the repository
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits, or ""
  std::string title;
  std::string licence;
  bool operator==(const HubFile&) const = default;
};

// The hub's address when nothing else is configured.
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

// "small", "medium", "embed" or "draft".
std::string_view hub_role_text(HubRole role);

// One file for each role.
struct HubCatalogue {
  std::array<HubFile, 4> files;  // in HubRole's order
  const HubFile& at(HubRole role) const { return files[static_cast<std::size_t>(role)]; }
};

// The catalogue compiled into the program.
const HubCatalogue& builtin_hub_catalogue();
// Its entry for `role`.
const HubFile& hub_file(HubRole role);

// ENDPOINT/REPO/resolve/REVISION/FILE.
std::string hub_file_url(std::string_view endpoint, const HubFile& file);
// ENDPOINT/api/models/REPO/tree/REVISION: the revision's files with their
// sizes and, for large files, their LFS SHA-256.
std::string hub_listing_url(std::string_view endpoint, const HubFile& file);

// The entry with its size and digest taken from the listing. The listing's
// figures must agree with any the catalogue already holds: a file whose
// size or digest differs, a file the listing does not name, and a listing
// that is not the hub's JSON array are refused with a text saying which.
std::expected<HubFile, std::string> complete_from_listing(const HubFile& file,
                                                          std::string_view listing_json);

// The hub's address from the value of HF_ENDPOINT (the hub clients' usual
// mirror setting): nothing or an empty value gives kDefaultHubEndpoint; an
// https address is taken without its trailing "/"; anything else is refused.
std::expected<std::string, std::string> hub_endpoint_from(const char* value);

// Whether `file` has a catalogue entry's shape: a repository "owner/name",
// a file name usable as a local name, a revision of 40 hexadecimal digits
// and a digest of 64 or none.
bool well_formed(const HubFile& file);

}  // namespace ardimon
