#include "rag/knowledge_bounds.h"

#include "inference/unicode_text.h"
#include "rag/knowledge_index.h"

namespace ardimon {
namespace {

constexpr std::size_t kShownHeadingCharacters = 80;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of an ordered list marker ("12." or "3)") at the start of
// `text` when a blank follows it; 0 when there is none.
std::size_t ordered_marker_length(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 9 && is_digit(text[digits])) ++digits;
  if (digits == 0 || digits + 1 >= text.size()) return 0;
  if (text[digits] != '.' && text[digits] != ')') return 0;
  return is_blank(text[digits + 1]) ? digits + 1 : 0;
}

std::string document_name(std::size_t d) { return "документ " + std::to_string(d + 1); }

}  // namespace

CalendarDate latest_allowed_date(CalendarDate today) {
  return CalendarDate{std::chrono::sys_days(today) + std::chrono::days(kFutureDateAllowanceDays)};
}

std::string remove_control_characters(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    if (byte == 0x7f) continue;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      ++i;
      continue;
    }
    clean.push_back(text[i]);
  }
  return clean;
}

bool json_depth_within(std::string_view text, std::size_t depth) {
  std::size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open > depth) return false;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return true;
}

std::size_t markdown_nesting(std::string_view line) {
  std::size_t containers = 0;
  std::size_t columns = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_blank(c)) {
      columns += c == '\t' ? 4 : 1;
      ++i;
    } else if (c == '>') {
      ++containers;
      i += i + 1 < line.size() && line[i + 1] == ' ' ? 2 : 1;
    } else if ((c == '-' || c == '*' || c == '+') && i + 1 < line.size() && is_blank(line[i + 1])) {
      ++containers;
      i += 2;
    } else if (const std::size_t marker = ordered_marker_length(line.substr(i)); marker > 0) {
      ++containers;
      i += marker + 1;
    } else {
      break;
    }
  }
  return containers + columns / 2;
}

std::vector<std::string> content_bound_problems(const std::vector<std::string>& documents) {
  std::vector<std::string> problems;
  std::size_t sections = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const std::string name = document_name(d);
    for (const std::string& section : cut_sections(documents[d])) {
      ++sections;
      const std::size_t characters = count_code_points(section);
      if (characters <= kMaxSectionCharacters) continue;
      const std::string heading = section_heading(section, "");
      problems.push_back(name + ": «" +
                         std::string(first_code_points(heading, kShownHeadingCharacters)) +
                         "»: a section of " + std::to_string(characters) +
                         " characters, more than " + std::to_string(kMaxSectionCharacters));
    }
    // One line is enough to show the fault; a crafted document may have
    // thousands.
    std::string_view rest = documents[d];
    for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::size_t depth = markdown_nesting(rest.substr(0, end));
      if (depth > kMaxMarkdownNesting) {
        problems.push_back(name + ": line " + std::to_string(line_number) + " nests " +
                           std::to_string(depth) + " deep, more than " +
                           std::to_string(kMaxMarkdownNesting));
        break;
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (sections > kMaxReferenceSections) {
    problems.push_back(std::to_string(sections) + " sections, more than " +
                       std::to_string(kMaxReferenceSections));
  }
  return problems;
}

}  // namespace ardimon
