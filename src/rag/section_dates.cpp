#include "rag/section_dates.h"

#include "inference/unicode_text.h"
#include "rag/knowledge_bounds.h"
#include "rag/knowledge_index.h"

namespace ardimon {
namespace {

constexpr std::string_view kDateLineEnd = " -->";
constexpr std::string_view kEndsMark = "; действует до: ";
constexpr std::size_t kShownHeadingCharacters = 80;

bool is_site_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// "nalog.gov.ru": at least two labels, the last of letters only.
bool is_site(std::string_view word) {
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot < 3) return false;
  for (char c : word.substr(dot + 1)) {
    if (c < 'a' || c > 'z') return false;
  }
  return word.front() != '-' && word.front() != '.';
}

std::string_view before_first_section(std::string_view document) {
  if (document.starts_with("## ")) return {};
  const auto found = document.find("\n## ");
  return document.substr(0, found);
}

std::string_view second_line(std::string_view section) {
  const auto first = section.find('\n');
  if (first == std::string_view::npos) return {};
  std::string_view rest = section.substr(first + 1);
  std::string_view line = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool looks_like_date_line(std::string_view line) { return line.starts_with(kDateLineStart); }

std::expected<SectionDates, std::string> parse_date_line(std::string_view line) {
  if (!looks_like_date_line(line)) return std::unexpected(std::string("no date line"));
  // The blank after the start is its own: "<!-- сведения: -->" shares it
  // with the end.
  if (!line.ends_with(kDateLineEnd) ||
      line.size() < kDateLineStart.size() + 1 + kDateLineEnd.size() ||
      line[kDateLineStart.size()] != ' ') {
    return std::unexpected("malformed date line: " + std::string(line));
  }
  std::string_view inner = line.substr(kDateLineStart.size() + 1);
  inner.remove_suffix(kDateLineEnd.size());
  std::optional<CalendarDate> ends;
  if (const auto mark = inner.find(kEndsMark); mark != std::string_view::npos) {
    ends = parse_iso_date(inner.substr(mark + kEndsMark.size()));
    if (!ends) return std::unexpected("malformed end date: " + std::string(line));
    inner = inner.substr(0, mark);
  }
  auto checked = parse_iso_date(inner);
  if (!checked) return std::unexpected("malformed check date: " + std::string(line));
  if (ends && *ends <= *checked) {
    return std::unexpected("end date not after the check date: " + std::string(line));
  }
  return SectionDates{*checked, ends};
}

bool may_be_outdated(const SectionDates& dates, CalendarDate today) {
  if (dates.ends && today >= *dates.ends) return true;
  return today > one_year_after(dates.checked);
}

std::string outdated_notice_text(CalendarDate checked, std::string_view site) {
  return "Сведения на " + russian_date_text(checked) + " — могли устареть, проверьте на " +
         std::string(site) + ".";
}

std::optional<std::string> outdated_notice(const std::optional<SectionDates>& dates,
                                           std::string_view site, CalendarDate today) {
  if (!dates || !may_be_outdated(*dates, today)) return std::nullopt;
  return outdated_notice_text(dates->checked, site.empty() ? "официальном сайте" : site);
}

std::string document_site(std::string_view document) {
  std::string_view intro = before_first_section(document);
  for (std::size_t at = 0; at < intro.size();) {
    if (!is_site_byte(intro[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < intro.size() && is_site_byte(intro[end])) ++end;
    std::string_view word = intro.substr(at, end - at);
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.remove_suffix(1);
    // A site stands alone: not glued to a letter before it ("Кодекс.ru").
    const bool glued = at > 0 && static_cast<unsigned char>(intro[at - 1]) >= 0x80;
    if (!glued && is_site(word)) return std::string(word);
    at = end;
  }
  return {};
}

std::vector<std::string> knowledge_problems(const std::vector<std::string>& documents,
                                            CalendarDate today) {
  const CalendarDate latest = latest_allowed_date(today);
  std::vector<std::string> problems;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const std::string name = "документ " + std::to_string(d + 1);
    if (document_site(documents[d]).empty()) {
      problems.push_back(name + ": the introduction names no site to check the facts on");
    }
    for (const std::string& section : cut_sections(documents[d])) {
      const std::string heading = section_heading(section, "");
      const std::string where =
          name + ": «" + std::string(first_code_points(heading, kShownHeadingCharacters)) + "»: ";
      // Only the line under a heading is taken out of the text; one
      // anywhere else would reach the model as it stands.
      const auto stray = section.find("\n" + std::string(kDateLineStart), section.find('\n') + 1);
      if (stray != std::string::npos ||
          (!section.starts_with("## ") && looks_like_date_line(section))) {
        problems.push_back(where + "a date line away from its heading");
      }
      if (!section.starts_with("## ")) continue;
      auto dates = parse_date_line(second_line(section));
      if (!dates) {
        problems.push_back(where + dates.error());
      } else if (dates->checked > latest) {
        // A day in the future would make the reference look newer than any
        // later one for years.
        problems.push_back(where + "check date after today: " + iso_date_text(dates->checked));
      }
    }
  }
  for (std::string& problem : content_bound_problems(documents))
    problems.push_back(std::move(problem));
  return problems;
}

std::optional<CalendarDate> latest_check_date(const std::vector<std::string>& documents) {
  std::optional<CalendarDate> latest;
  for (const std::string& document : documents) {
    for (const std::string& section : cut_sections(document)) {
      if (!section.starts_with("## ")) continue;
      auto dates = parse_date_line(second_line(section));
      if (dates && (!latest || dates->checked > *latest)) latest = dates->checked;
    }
  }
  return latest;
}

}  // namespace ardimon
