// The web interface's files, bundled at build time and compiled into the
// program, so the window and the development server serve them without
// touching the disk.
//
// Thread contract: the assets are immutable data with static storage
// duration; find_ui_asset may be called from any thread at any time after
// static initialisation, and the returned pointer stays valid for the life
// of the process.
#pragma once

#include <string_view>

namespace ardimon {

struct UiAsset {
  std::string_view mime;   // Content-Type value, with charset for text types
  std::string_view bytes;  // the file's exact content
};

// path is relative to the interface root, without a leading slash
// ("index.html", "app.js", "app.css"). Returns nullptr for any other path.
const UiAsset* find_ui_asset(std::string_view path);

}  // namespace ardimon
