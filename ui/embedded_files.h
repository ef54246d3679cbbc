// The raw list of bundled interface files, as written by embed_assets.cmake
// into a generated source. Only assets.cpp reads it; everyone else uses
// find_ui_asset.
//
// Thread contract: immutable static data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace ardimon {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_ui_files();

}  // namespace ardimon
