// Which links the interface may have opened outside the application, and
// handing an allowed one to the desktop's default program.
//
// Thread contract: the rules are pure functions, safe from any thread. The
// opening functions are as safe as the spawner they are given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/env.h"
#include "links/process_spawner.h"

namespace ardimon {

inline constexpr const char* kLinkRefusedText = "URL не разрешён";

// Links to the product's own website (https only, with or without "www.",
// a "/" right after the host) and "mailto:" links. Byte-wise and
// case-sensitive on the text exactly as received.
bool is_site_link(std::string_view url, std::string_view site_host);

// Any "https://", "http://" or "mailto:" link, the scheme in any letter case.
bool is_external_link(std::string_view url);

// Starts `program` with `url` as its only argument and returns at once.
// Failure: "open_url: " + the reason the program did not start.
std::expected<void, std::string> open_in_system(ProcessSpawner& spawner, const std::string& program,
                                                const std::string& url);

// `open_url`: a site link goes to the desktop's opener (Env::open_program);
// anything else is refused with kLinkRefusedText.
std::expected<void, std::string> open_url(ProcessSpawner& spawner, const Env& env,
                                          std::string_view site_host, const std::string& url);

// `open_external_url`: the same with the wider rule of is_external_link. The
// unchanged text is opened, capitals included.
std::expected<void, std::string> open_external_url(ProcessSpawner& spawner, const Env& env,
                                                   const std::string& url);

}  // namespace ardimon
