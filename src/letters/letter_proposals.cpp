#include "letters/letter_proposals.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "inference/completion.h"
#include "inference/unicode_text.h"
#include "letters/letter.h"

namespace ardimon {
namespace {

// Tokens the model may write per field, and in all: enough for a story of
// a few sentences, short enough to answer within seconds.
constexpr std::uint32_t kTokensPerField = 40;
constexpr std::uint32_t kMostTokens = 320;
// Words shorter than this carry no fact of their own (prepositions, «от»).
constexpr std::int32_t kContentWordLength = 4;
// Russian words change their endings; their first letters are compared.
constexpr std::int32_t kStemLength = 5;

// Lower case, «ё» as «е»; invalid bytes dropped.
std::string folded(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < size;) {
    UChar32 point = 0;
    U8_NEXT(bytes, at, size, point);
    if (point < 0) continue;
    point = u_tolower(point);
    if (point == 0x0451) point = 0x0435;
    char buffer[4];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, point, failed);
    if (!failed) out.append(buffer, static_cast<std::size_t>(length));
  }
  return out;
}

struct Words {
  std::vector<std::string> stems;    // of the words of kContentWordLength letters or more
  std::vector<std::string> numbers;  // digit runs
};

// The letter runs and digit runs of folded `text`.
Words words_of(std::string_view text) {
  const std::string lower = folded(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto size = static_cast<std::int32_t>(lower.size());
  Words out;
  std::string word;
  std::int32_t letters = 0;
  std::string digits;
  const auto flush = [&] {
    if (letters >= kContentWordLength) out.stems.push_back(word);
    if (!digits.empty()) out.numbers.push_back(digits);
    word.clear();
    letters = 0;
    digits.clear();
  };
  for (std::int32_t at = 0; at < size;) {
    const std::int32_t start = at;
    UChar32 point = 0;
    U8_NEXT(bytes, at, size, point);
    if (u_isalpha(point)) {
      if (!digits.empty()) flush();
      if (++letters <= kStemLength) word.append(lower, start, at - start);
    } else if (point >= '0' && point <= '9') {
      if (letters > 0) flush();
      digits += static_cast<char>(point);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// A day the person named: "3 марта", "03.03.2026"; the year when given.
struct NamedDay {
  unsigned day = 0;
  unsigned month = 0;
  std::optional<int> year;
};

constexpr std::string_view kMonthStems[] = {"январ",   "феврал", "март",  "апрел",
                                            "ма",      "июн",    "июл",   "август",
                                            "сентябр", "октябр", "ноябр", "декабр"};

unsigned month_of_word(std::string_view word) {
  for (unsigned i = 0; i < std::size(kMonthStems); ++i) {
    const std::string_view stem = kMonthStems[i];
    // «ма» alone would take «магазин»: May is «май» or «мая».
    if (i == 4 ? (word == "май" || word == "мая") : word.starts_with(stem)) return i + 1;
  }
  return 0;
}

std::optional<int> year_of(const std::string& digits) {
  if (digits.empty()) return std::nullopt;
  const int year = std::stoi(digits);
  return digits.size() == 2 ? 2000 + year : year;
}

// Spaces of every kind the facts may put between a number and its word.
const char* const kGap = R"((?:\s|\xC2\xA0|\xE2\x80\xAF)+)";

std::vector<NamedDay> named_days(std::string_view text) {
  const std::string lower = folded(text);
  std::vector<NamedDay> out;
  static const std::regex numeric(R"((^|[^\d])(\d{1,2})\.(\d{1,2})(?:\.(\d{4}|\d{2}))?(?!\d))");
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), numeric);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.push_back({static_cast<unsigned>(std::stoi(m[2])), static_cast<unsigned>(std::stoi(m[3])),
                   year_of(m[4])});
  }
  static const std::regex worded(std::string(R"((^|[^\d])(\d{1,2}))") + kGap +
                                 R"(([^\s\d.,;:!?()]+)(?:)" + kGap + R"((\d{4}))?)");
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), worded);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const unsigned month = month_of_word(m[3].str());
    if (month == 0) continue;
    out.push_back({static_cast<unsigned>(std::stoi(m[2])), month, year_of(m[4])});
  }
  return out;
}

// The sums and other numbers the person wrote: "24 990", "24990", "25 тыс.".
std::set<std::string> named_numbers(std::string_view text) {
  const std::string lower = folded(text);
  std::set<std::string> out;
  static const std::regex grouped(std::string(R"(\d{1,3}(?:(?: |\xC2\xA0|\xE2\x80\xAF)\d{3})+)"));
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), grouped);
       it != std::sregex_iterator(); ++it) {
    std::string digits;
    for (char c : it->str()) {
      if (c >= '0' && c <= '9') digits += c;
    }
    out.insert(digits);
  }
  static const std::regex thousands(std::string(R"((\d{1,6})(?:)") + kGap + R"()?тыс)");
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), thousands);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str() + "000");
  }
  for (std::string& number : words_of(text).numbers) out.insert(std::move(number));
  return out;
}

// What the person wrote, read once for every proposal.
struct Facts {
  std::set<std::string> stems;
  std::set<std::string> numbers;
  std::vector<NamedDay> days;

  explicit Facts(std::string_view text) : numbers(named_numbers(text)), days(named_days(text)) {
    for (std::string& stem : words_of(text).stems) stems.insert(std::move(stem));
  }
};

std::string without_leading_zeros(std::string digits) {
  const std::size_t lead = digits.find_first_not_of('0');
  return lead == std::string::npos ? "0" : digits.substr(lead);
}

// Most of a text's words and all its numbers are the person's own.
bool text_held(std::string_view value, const Facts& facts) {
  const Words words = words_of(value);
  if (words.stems.empty() && words.numbers.empty()) return false;
  const auto held =
      std::count_if(words.stems.begin(), words.stems.end(),
                    [&](const std::string& stem) { return facts.stems.contains(stem); });
  const bool numbers_held =
      std::all_of(words.numbers.begin(), words.numbers.end(),
                  [&](const std::string& number) { return facts.numbers.contains(number); });
  return numbers_held && 2 * static_cast<std::size_t>(held) >= words.stems.size();
}

// The sum's whole roubles as the person wrote them.
bool money_held(const std::string& shown, const Facts& facts) {
  std::string digits;
  for (char c : shown) {
    if (c == ',') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  return facts.numbers.contains(without_leading_zeros(digits));
}

std::string two_digits(unsigned number) {
  return (number < 10 ? "0" : "") + std::to_string(number);
}

// The day as the model wrote it: 03.03.2026, 2026-03-03, «3 марта 2026 г.»,
// «3 марта»; the year may be missing.
std::optional<NamedDay> day_of_value(const std::string& value) {
  const std::string lower = folded(value);
  if (auto iso = parse_iso_date(lower)) {
    return NamedDay{static_cast<unsigned>(iso->day()), static_cast<unsigned>(iso->month()),
                    static_cast<int>(iso->year())};
  }
  static const std::regex numeric(R"(^(\d{1,2})\.(\d{1,2})(?:\.(\d{4}))?(?:\s*г\.?)?$)");
  std::smatch m;
  if (std::regex_match(lower, m, numeric)) {
    return NamedDay{static_cast<unsigned>(std::stoi(m[1])), static_cast<unsigned>(std::stoi(m[2])),
                    year_of(m[3])};
  }
  static const std::regex worded(std::string(R"(^(\d{1,2}))") + kGap + R"((\S+?)(?:)" + kGap +
                                 R"((\d{4}))?(?:)" + kGap + R"((?:г\.?|года))?$)");
  if (std::regex_match(lower, m, worded)) {
    const unsigned month = month_of_word(m[2].str());
    if (month == 0) return std::nullopt;
    return NamedDay{static_cast<unsigned>(std::stoi(m[1])), month, year_of(m[3])};
  }
  return std::nullopt;
}

// The latest such day not after today, for a date the person gave without a year.
int latest_year(unsigned day, unsigned month, CalendarDate today) {
  const int year = static_cast<int>(today.year());
  const CalendarDate same_year{std::chrono::year(year), std::chrono::month(month),
                               std::chrono::day(day)};
  return same_year > today ? year - 1 : year;
}

// The date as DD.MM.YYYY when the person named that day: the year is the
// person's, or reckoned from today when they gave none, whatever the model
// wrote.
std::optional<std::string> held_date(const std::string& value, const Facts& facts,
                                     CalendarDate today) {
  const auto proposed = day_of_value(value);
  if (!proposed) return std::nullopt;
  for (const NamedDay& named : facts.days) {
    if (named.day != proposed->day || named.month != proposed->month) continue;
    const int year = named.year ? *named.year : latest_year(named.day, named.month, today);
    return two_digits(named.day) + "." + two_digits(named.month) + "." + std::to_string(year);
  }
  return std::nullopt;
}

// «24 990 рублей» → «24 990»: the letter writes «руб.» after the sum itself.
std::string without_currency(std::string value) {
  const std::string lower = folded(value);
  for (std::string_view word :
       {" рублей", " рубля", " рубль", " руб.", " руб", " р.", "₽", "р."}) {
    const std::size_t at = lower.rfind(word);
    if (at != std::string::npos && at + word.size() == lower.size()) {
      return std::string(trim_unicode_white_space(std::string_view(value).substr(0, at)));
    }
  }
  return value;
}

// What a model writes for "not said".
bool says_nothing(std::string_view value) {
  const std::string lower = folded(value);
  for (std::string_view empty :
       {"", "-", "—", "–", "?", "нет", "не указано", "не указан", "не указана", "неизвестно",
        "нет данных", "n/a", "none", "null", "unknown"}) {
    if (lower == empty) return true;
  }
  return false;
}

const LetterField* field_named(const LetterTemplate& letter, std::string_view key) {
  const std::string lower = folded(key);
  for (const LetterField& field : letter.fields) {
    if (folded(field.name) == lower || folded(field.label) == lower) return &field;
  }
  return nullptr;
}

// The value as the form takes it, or nothing when it fails the letter's
// checks or the person did not say it.
std::optional<std::string> checked_value(const LetterField& field, std::string raw,
                                         const Facts& facts, CalendarDate today) {
  if (says_nothing(raw)) return std::nullopt;
  if (field.kind == LetterFieldKind::date) {
    auto date = held_date(raw, facts, today);
    if (!date) return std::nullopt;
    raw = std::move(*date);
  }
  if (field.kind == LetterFieldKind::money) raw = without_currency(std::move(raw));
  auto shown = letter_field_value(field, raw);
  if (!shown || shown->empty()) return std::nullopt;
  const bool held = field.kind == LetterFieldKind::date    ? true
                    : field.kind == LetterFieldKind::money ? money_held(*shown, facts)
                                                           : text_held(*shown, facts);
  if (!held) return std::nullopt;
  return std::move(*shown);
}

std::string_view trimmed_view(std::string_view text) { return trim_unicode_white_space(text); }

// Quotes, emphasis and a JSON line's comma around a key or a value.
std::string_view bare(std::string_view text) {
  text = trimmed_view(text);
  if (text.ends_with(',')) text.remove_suffix(1);
  while (!text.empty() && std::string_view("*` ").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::string_view("*` ").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  text = trimmed_view(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return trimmed_view(text);
}

// A key without the list's bullet or number before it ("- ", "• ", "1. ", "2) ").
std::string_view bare_key(std::string_view text) {
  static const std::regex lead(R"(^(?:[-#\s]|•|\d+[.)])+)");
  std::cmatch m;
  if (std::regex_search(text.data(), text.data() + text.size(), m, lead)) {
    text.remove_prefix(static_cast<std::size_t>(m.length(0)));
  }
  return bare(text);
}

// (key, value) pairs: the members of the one JSON object in `output`, or its
// "key: value" lines.
std::vector<std::pair<std::string, std::string>> output_pairs(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t open = output.find('{');
  const std::size_t close = output.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const auto object =
        nlohmann::json::parse(output.substr(open, close - open + 1), nullptr, false);
    if (object.is_object()) {
      for (const auto& [key, value] : object.items()) {
        if (value.is_string()) out.emplace_back(key, value.get<std::string>());
        if (value.is_number()) out.emplace_back(key, value.dump());
      }
      return out;
    }
  }
  for (std::size_t at = 0; at <= output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(bare_key(line.substr(0, colon))),
                     std::string(bare(line.substr(colon + 1))));
  }
  return out;
}

std::string_view kind_note(LetterFieldKind kind) {
  switch (kind) {
    case LetterFieldKind::date:
      return " (дата ДД.ММ.ГГГГ)";
    case LetterFieldKind::money:
      return " (сумма в рублях, цифрами)";
    case LetterFieldKind::multiline:
      return " (одно-два предложения)";
    case LetterFieldKind::text:
      break;
  }
  return "";
}

// Control characters carry no facts (and a NUL would not tokenise): spaces.
std::string without_controls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7F) c = ' ';
  }
  return out;
}

// One worked example shows the format better than any rule. Its answer
// names this template's own fields (the one the letter is addressed to, its
// first date and first sum), so no other letter's names are learnt from it;
// its values are in no conversation, and a copied one fails the check
// against the person's words.
constexpr std::string_view kExampleFacts =
    "Заказал 12 ноября пылесос в «Эльдорадо» за 8 400 руб., а он не включается.";

std::string example_answer(const LetterTemplate& letter) {
  std::string out;
  bool named = false;
  bool dated = false;
  bool priced = false;
  for (const LetterField& field : letter.fields) {
    const bool applicant =
        field.name == kApplicantNameField || field.name == kApplicantAddressField;
    std::string_view value;
    if (field.kind == LetterFieldKind::text && !applicant && !std::exchange(named, true)) {
      value = "«Эльдорадо»";
    } else if (field.kind == LetterFieldKind::date && !std::exchange(dated, true)) {
      value = "12.11.2026";
    } else if (field.kind == LetterFieldKind::money && !std::exchange(priced, true)) {
      value = "8400";
    }
    if (!value.empty()) out += field.name + ": " + std::string(value) + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string person_facts(const std::vector<ChatMessage>& conversation) {
  std::string joined;
  for (const ChatMessage& message : conversation) {
    if (message.role != "user") continue;
    const std::string text = without_controls(message.content);
    const std::string_view kept = trimmed_view(text);
    if (kept.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += kept;
  }
  const std::size_t total = count_code_points(joined);
  if (total <= kProposalFactsLimit) return joined;
  // The newest words: skip the oldest code points.
  const std::size_t skipped = first_code_points(joined, total - kProposalFactsLimit).size();
  return joined.substr(skipped);
}

Prompt letter_proposal_prompt(const LetterTemplate& letter, std::string_view facts,
                              CalendarDate today) {
  std::string instruction =
      "Ты помогаешь заполнить письмо «" + letter.title +
      "». Прочитай сообщение человека и выпиши значения полей, которые он сам назвал. "
      "Каждое значение пиши на отдельной строке так: имя: значение, где имя — латинское имя "
      "поля из списка. Поле, о котором человек не писал, пропусти; ничего не придумывай. "
      "Больше ничего не пиши.\n" +
      today_line(today) + "\nПоля:\n";
  for (const LetterField& field : letter.fields) {
    instruction += field.name + " — " + field.label + std::string(kind_note(field.kind)) + ": " +
                   field.hint + "\n";
  }
  Prompt out = render_turn({"system", instruction});
  out.append(render_turn({"user", std::string(kExampleFacts)}));
  // Written as the model's own turn begins, so the answer follows the same way.
  out.append(open_assistant_turn()).text(example_answer(letter)).marker("<|im_end|>").text("\n");
  out.append(render_turn({"user", std::string(facts)}));
  return out.append(open_assistant_turn());
}

std::vector<LetterProposal> parse_letter_proposals(const LetterTemplate& letter,
                                                   std::string_view output, std::string_view facts,
                                                   CalendarDate today) {
  const Facts read_facts(facts);
  std::vector<LetterProposal> found;
  for (auto& [key, raw] : output_pairs(output)) {
    const LetterField* field = field_named(letter, key);
    if (!field) continue;
    const bool repeated = std::any_of(
        found.begin(), found.end(), [&](const LetterProposal& p) { return p.name == field->name; });
    if (repeated) continue;
    if (auto value = checked_value(*field, std::move(raw), read_facts, today)) {
      found.push_back({field->name, std::move(*value)});
    }
  }
  std::vector<LetterProposal> ordered;
  for (const LetterField& field : letter.fields) {
    for (LetterProposal& proposal : found) {
      if (proposal.name == field.name) ordered.push_back(std::move(proposal));
    }
  }
  return ordered;
}

std::expected<LetterProposals, std::string> propose_letter_fields(
    const LetterTemplate& letter, const std::vector<ChatMessage>& conversation, CalendarDate today,
    const std::function<bool()>& stop) {
  const std::string facts = person_facts(conversation);
  if (facts.empty()) return LetterProposals{};
  const auto budget = std::min<std::uint32_t>(
      kMostTokens, kTokensPerField * static_cast<std::uint32_t>(letter.fields.size()));
  auto completion = run_completion({letter_proposal_prompt(letter, facts, today), budget, stop});
  if (!completion) return std::unexpected(std::move(completion.error()));
  if (completion->stopped) return LetterProposals{{}, true};
  return LetterProposals{parse_letter_proposals(letter, completion->text, facts, today), false};
}

}  // namespace ardimon
