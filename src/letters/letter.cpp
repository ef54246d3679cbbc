#include "letters/letter.h"

#include <map>
#include <optional>
#include <string_view>

#include "records/utf8.h"

namespace ardimon {
namespace {

// Decodes one code point of valid UTF-8 at `at`, moving `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  char32_t point = length == 1 ? byte : byte & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += length;
  return point;
}

// Characters a document cannot hold: control characters other than tab and
// line breaks, and the non-characters XML forbids.
bool unwritable(char32_t point) {
  if (point == U'\t' || point == U'\n' || point == U'\r') return false;
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0xFFFE || point == 0xFFFF;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Line breaks unified to '\n' (kept only in a multiline field; elsewhere a
// space), tabs as spaces, ends trimmed.
std::string normalised(std::string_view text, bool keep_lines) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\t' || (c == '\n' && !keep_lines)) c = ' ';
    out += c;
  }
  return trimmed(out);
}

std::string quoted_label(const LetterField& field) { return "«" + field.label + "»"; }

std::string thousands_text(std::size_t count) {
  std::string digits = std::to_string(count);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, " ");
  return digits;
}

std::optional<std::string> date_value(const std::string& text) {
  if (auto iso = parse_iso_date(text)) return russian_date_text(*iso);
  // 31.12.2026, the way it is written by hand.
  if (text.size() == 10 && text[2] == '.' && text[5] == '.') {
    const std::string iso = text.substr(6, 4) + "-" + text.substr(3, 2) + "-" + text.substr(0, 2);
    if (auto date = parse_iso_date(iso)) return russian_date_text(*date);
  }
  return std::nullopt;
}

// "12500", "12 500,5", "12500.50 ₽" → "12 500", "12 500,50", "12 500,50".
std::optional<std::string> money_value(const std::string& text) {
  std::string digits;
  std::string cents;
  bool after_separator = false;
  std::string_view rest = text;
  for (std::string_view suffix : {"₽", "руб.", "руб"}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  while (rest.ends_with(' ')) rest.remove_suffix(1);
  for (std::size_t at = 0; at < rest.size();) {
    const char c = rest[at];
    if (c >= '0' && c <= '9') {
      (after_separator ? cents : digits) += c;
      ++at;
    } else if ((c == ',' || c == '.') && !after_separator && !digits.empty()) {
      after_separator = true;
      ++at;
    } else if (c == ' ' && !after_separator) {
      ++at;
    } else if (rest.substr(at).starts_with("\u00A0") && !after_separator) {
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  const std::size_t lead = digits.find_first_not_of('0');
  digits = lead == std::string::npos ? "0" : digits.substr(lead);
  if (digits.size() > 15 || cents.size() > 2 || (after_separator && cents.empty())) {
    return std::nullopt;
  }
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += "\u00A0";
    grouped += digits[i];
  }
  if (after_separator) grouped += "," + (cents.size() == 1 ? cents + "0" : cents);
  return grouped;
}

// Replaces every {name}; nothing when an optional field in it is empty, so
// the line is left out.
std::optional<std::string> filled(const std::string& text,
                                  const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open);
    out.append(text, at, open - at);
    std::string_view value = values.at(text.substr(open + 1, close - open - 1));
    if (value.empty()) return std::nullopt;
    // "Прошу: {demand}." with a demand that ends its own sentence.
    if (value.ends_with('.') && text.compare(close + 1, 1, ".") == 0) value.remove_suffix(1);
    out += value;
    at = close + 1;
  }
  out.append(text, at);
  return out;
}

std::vector<std::string> filled_lines(
    const std::vector<std::string>& lines,
    const std::map<std::string, std::string, std::less<>>& values) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (auto text = filled(line, values)) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> letter_field_value(const LetterField& field,
                                                           const std::string& raw) {
  if (!is_valid_utf8(raw)) {
    return std::unexpected("В поле " + quoted_label(field) +
                           " есть повреждённые символы. Наберите значение заново.");
  }
  std::size_t characters = 0;
  for (std::size_t at = 0; at < raw.size(); ++characters) {
    if (unwritable(next_code_point(raw, at))) {
      return std::unexpected("В поле " + quoted_label(field) +
                             " есть управляющие символы, их нельзя записать в документ. "
                             "Удалите их и сохраните ещё раз.");
    }
  }
  const bool story = field.kind == LetterFieldKind::multiline;
  const std::size_t limit = story ? kLetterStoryLimit : kLetterLineLimit;
  if (characters > limit) {
    return std::unexpected(
        "Поле " + quoted_label(field) + " слишком длинное: " + thousands_text(characters) +
        " знаков, а можно не больше " + thousands_text(limit) + ". Сократите текст.");
  }
  std::string value = normalised(raw, story);
  if (value.empty()) return value;
  if (field.kind == LetterFieldKind::date) {
    auto date = date_value(value);
    if (!date) {
      return std::unexpected("В поле " + quoted_label(field) +
                             " не дата. Напишите её так: 21.12.2026.");
    }
    return *date;
  }
  if (field.kind == LetterFieldKind::money) {
    auto money = money_value(value);
    if (!money) {
      return std::unexpected("В поле " + quoted_label(field) +
                             " не сумма. Напишите её цифрами, например 12 500 или 12 500,50.");
    }
    return *money;
  }
  return value;
}

std::expected<Letter, std::string> fill_letter(const LetterTemplate& letter,
                                               const nlohmann::json& values,
                                               const UserProfile& profile, CalendarDate today) {
  std::map<std::string, std::string, std::less<>> shown;
  for (const LetterField& field : letter.fields) {
    std::string raw;
    auto given = values.is_object() ? values.find(field.name) : values.end();
    if (given != values.end() && !given->is_null()) {
      if (!given->is_string()) {
        return std::unexpected("Поле " + quoted_label(field) + " должно быть текстом.");
      }
      raw = given->get<std::string>();
    }
    if (trimmed(raw).empty() && field.name == kApplicantNameField) raw = profile.full_name;
    if (trimmed(raw).empty() && field.name == kApplicantAddressField) raw = profile.address;
    auto value = letter_field_value(field, raw);
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->empty() && field.required) {
      return std::unexpected("Заполните поле " + quoted_label(field) +
                             ": без него письмо не составить.");
    }
    shown[field.name] = std::move(*value);
  }
  Letter out;
  out.addressee = filled_lines(letter.addressee, shown);
  // «Заявитель:» rather than «от», which would need the name declined.
  out.applicant = {"Заявитель: " + shown.at(std::string(kApplicantNameField)),
                   "Адрес: " + shown.at(std::string(kApplicantAddressField))};
  out.heading = filled(letter.heading, shown).value_or(letter.heading);
  out.paragraphs = filled_lines(letter.body, shown);
  out.date = russian_date_text(today);
  out.signer = shown.at(std::string(kApplicantNameField));
  return out;
}

}  // namespace ardimon
