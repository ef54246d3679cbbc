#include "rag/section_dates.h"

#include <algorithm>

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every "20NN" standing alone in `text`, in order.
std::vector<int> years_named(std::string_view text) {
  std::vector<int> years;
  for (std::size_t at = 0; at + 4 <= text.size(); ++at) {
    if (text.substr(at, 2) != "20" || !is_digit(text[at + 2]) || !is_digit(text[at + 3])) continue;
    if ((at > 0 && is_digit(text[at - 1])) || (at + 4 < text.size() && is_digit(text[at + 4]))) {
      continue;
    }
    years.push_back(2000 + (text[at + 2] - '0') * 10 + (text[at + 3] - '0'));
    at += 3;
  }
  return years;
}

// The years named as the year a figure holds: «в 2026 году», «за 2026 год».
std::vector<int> figure_years(std::string_view text) {
  std::vector<int> years;
  for (const std::string_view before : {"в ", "В ", "за ", "За "}) {
    for (auto at = text.find(before); at != std::string_view::npos;
         at = text.find(before, at + 1)) {
      // Only a whole word: not the "в " ending "Кредитов ".
      if (at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0x80) continue;
      const std::string_view rest = text.substr(at + before.size());
      if (rest.size() < 4 || !rest.starts_with("20") || !rest.substr(4).starts_with(" год")) {
        continue;
      }
      const auto year = years_named(rest.substr(0, 4));
      if (year.size() == 1) years.push_back(year.front());
    }
  }
  return years;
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

std::string first_site(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_site_byte(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_site_byte(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.remove_suffix(1);
    // A site stands alone: not glued to a letter before it ("Кодекс.ru").
    const bool glued = at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0x80;
    if (!glued && is_site(word)) return std::string(word);
    at = end;
  }
  return {};
}

std::string document_site(std::string_view document) {
  return first_site(before_first_section(document));
}

std::string section_site(std::string_view section, std::string_view document_site) {
  std::string named = first_site(section);
  return named.empty() ? std::string(document_site) : named;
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

std::vector<std::string> undated_year_figures(const std::vector<std::string>& documents) {
  std::vector<std::string> problems;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    for (const std::string& section : cut_sections(documents[d])) {
      if (!section.starts_with("## ")) continue;
      const auto dates = parse_date_line(second_line(section));
      if (!dates || dates->ends) continue;
      const int check_year = static_cast<int>(dates->checked.year());
      const std::vector<int> named = years_named(section);
      if (std::ranges::any_of(named, [&](int year) { return year > check_year; })) continue;
      const std::vector<int> figures = figure_years(section);
      const auto past = std::ranges::find_if(figures, [&](int year) { return year <= check_year; });
      if (past == figures.end()) continue;
      problems.push_back("документ " + std::to_string(d + 1) + ": «" +
                         section_heading(section, "") + "»: a figure for " + std::to_string(*past) +
                         " without an end day");
    }
  }
  return problems;
}

}  // namespace ardimon
