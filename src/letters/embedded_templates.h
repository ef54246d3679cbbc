// The template files as written into a generated source by
// embed_templates.cmake. Only letter_templates.cpp reads them.
//
// Thread contract: immutable static data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace ardimon {

struct EmbeddedTemplate {
  std::string_view name;
  std::string_view text;
};

std::span<const EmbeddedTemplate> embedded_letter_templates();

}  // namespace ardimon
