// Lookup over the files that embed_assets.cmake wrote into the generated
// source at build time.
#include "ui/assets.h"

#include <array>
#include <string_view>
#include <vector>

#include "ui/embedded_files.h"

namespace ardimon {
namespace {

struct MimeRule {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array kMimeRules{
    MimeRule{".html", "text/html; charset=utf-8"},
    MimeRule{".js", "text/javascript; charset=utf-8"},
    MimeRule{".css", "text/css; charset=utf-8"},
    MimeRule{".svg", "image/svg+xml"},
    MimeRule{".png", "image/png"},
    MimeRule{".ico", "image/x-icon"},
};

std::string_view mime_for(std::string_view path) {
  for (const auto& rule : kMimeRules) {
    if (path.ends_with(rule.extension)) return rule.mime;
  }
  return "application/octet-stream";
}

struct NamedAsset {
  std::string_view path;
  UiAsset asset;
};

// Built once, on first use; the bytes themselves are never copied.
const std::vector<NamedAsset>& asset_table() {
  static const std::vector<NamedAsset> table = [] {
    std::vector<NamedAsset> named;
    for (const auto& file : embedded_ui_files()) {
      named.push_back({file.path, UiAsset{mime_for(file.path), file.bytes}});
    }
    return named;
  }();
  return table;
}

}  // namespace

const UiAsset* find_ui_asset(std::string_view path) {
  for (const auto& entry : asset_table()) {
    if (entry.path == path) return &entry.asset;
  }
  return nullptr;
}

}  // namespace ardimon
