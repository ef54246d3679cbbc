#include "rag/terms.h"

#include <libstemmer.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "inference/unicode_text.h"

namespace ardimon {
namespace {

constexpr UChar32 kSmallIo = 0x0451;  // ё
constexpr UChar32 kSmallIe = 0x0435;  // е

// Words that say how a question is asked or answered, not what it is about.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "а",
      "без",
      "бы",
      "был",
      "была",
      "были",
      "было",
      "быть",
      "будет",
      "будут",
      "в",
      "вам",
      "вас",
      "ваш",
      "вообще",
      "вот",
      "все",
      "всего",
      "всех",
      "вы",
      "где",
      "говорит",
      "говорят",
      "да",
      "даже",
      "делать",
      "сделать",
      "для",
      "до",
      "должен",
      "должна",
      "должно",
      "должны",
      "его",
      "ее",
      "если",
      "есть",
      "еще",
      "же",
      "за",
      "зачем",
      "здесь",
      "и",
      "из",
      "или",
      "им",
      "их",
      "к",
      "как",
      "какая",
      "какие",
      "каким",
      "какими",
      "каких",
      "какого",
      "какой",
      "каком",
      "какому",
      "какую",
      "которого",
      "которой",
      "котором",
      "которую",
      "которых",
      "такая",
      "такие",
      "таких",
      "такую",
      "тем",
      "тех",
      "этим",
      "этими",
      "чтоб",
      "вдруг",
      "ведь",
      "разве",
      "когда",
      "кого",
      "кому",
      "который",
      "которая",
      "которые",
      "кто",
      "куда",
      "ли",
      "либо",
      "мне",
      "меня",
      "мной",
      "мог",
      "могу",
      "могут",
      "может",
      "можно",
      "мой",
      "моя",
      "мое",
      "мои",
      "моего",
      "моей",
      "моим",
      "моих",
      "мы",
      "на",
      "над",
      "надо",
      "нам",
      "нас",
      "наш",
      "не",
      "него",
      "нее",
      "нибудь",
      "ним",
      "них",
      "но",
      "ну",
      "нужно",
      "нужна",
      "нужен",
      "нужны",
      "о",
      "об",
      "он",
      "она",
      "они",
      "оно",
      "от",
      "очень",
      "по",
      "под",
      "подскажите",
      "пожалуйста",
      "помогите",
      "почему",
      "при",
      "про",
      "просто",
      "с",
      "сам",
      "сама",
      "свой",
      "своя",
      "свое",
      "свои",
      "своего",
      "своей",
      "свою",
      "себе",
      "себя",
      "сейчас",
      "сколько",
      "скажите",
      "сказали",
      "пишет",
      "пишут",
      "вроде",
      "нормально",
      "со",
      "так",
      "также",
      "такое",
      "такой",
      "там",
      "теперь",
      "то",
      "тогда",
      "того",
      "тоже",
      "только",
      "том",
      "ты",
      "тут",
      "у",
      "уже",
      "хочу",
      "хотим",
      "хочет",
      "чего",
      "чем",
      "что",
      "чтобы",
      "чье",
      "эта",
      "эти",
      "этих",
      "это",
      "этого",
      "этой",
      "этом",
      "этот",
      "эту",
      "я",
      // How to answer, not what about.
      "расскажи",
      "расскажите",
      "подробно",
      "подробнее",
      "объясни",
      "объясните",
      "напиши",
      "напишите",
      "скажи",
      "помоги",
      "кратко",
      "коротко",
      "вкратце",
  };
  return words;
}

bool is_ascii_alnum(UChar32 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_word_char(UChar32 c) {
  if (is_ascii_alnum(c)) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

icu::UnicodeString unicode_of(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

// Calls `take(word)` for each run of word characters of `text`, in order.
template <typename Take>
void for_each_word(const icu::UnicodeString& text, Take take) {
  icu::UnicodeString word;
  for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (is_word_char(c)) {
      word.append(c);
      continue;
    }
    if (!word.isEmpty()) take(word);
    word.remove();
  }
  if (!word.isEmpty()) take(word);
}

// Lower case by the full, language-neutral mapping (with the final-sigma
// rule), "ё" folded to "е".
icu::UnicodeString folded(icu::UnicodeString text) {
  text.toLower(icu::Locale::getRoot());
  text.findAndReplace(icu::UnicodeString(kSmallIo), icu::UnicodeString(kSmallIe));
  return text;
}

bool is_capitals(const icu::UnicodeString& word) {
  for (std::int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
    if (!u_isupper(word.char32At(i))) return false;
  }
  return true;
}

struct StemmerDelete {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};

// A stemmer is not safe to share between threads; each thread keeps one.
sb_stemmer* russian_stemmer() {
  thread_local const std::unique_ptr<sb_stemmer, StemmerDelete> stemmer(
      sb_stemmer_new("russian", "UTF_8"));
  return stemmer.get();
}

}  // namespace

Abbreviations find_abbreviations(std::string_view text) {
  Abbreviations found;
  for_each_word(unicode_of(text), [&](const icu::UnicodeString& word) {
    if (!is_capitals(word)) return;
    // Lower case can be longer than upper case («İ» becomes two code points).
    const icu::UnicodeString lower = folded(word);
    const auto length = static_cast<std::size_t>(lower.countChar32());
    if (length < kMinAbbreviationLength || length >= kMinTermLength) return;
    found.insert(utf8_of(lower));
  });
  return found;
}

bool is_stop_word(std::string_view word) { return stop_words().contains(word); }

std::string stem_word(std::string_view word) {
  sb_stemmer* stemmer = russian_stemmer();
  if (stemmer == nullptr) return std::string(word);
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                          static_cast<int>(word.size()));
  if (stem == nullptr) return std::string(word);  // out of memory
  return std::string(reinterpret_cast<const char*>(stem),
                     static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

std::vector<std::string> extract_terms(std::string_view text, const Abbreviations& abbreviations) {
  std::vector<std::string> terms;
  for_each_word(folded(unicode_of(text)), [&](const icu::UnicodeString& piece) {
    std::string word = utf8_of(piece);
    if (is_stop_word(word)) return;
    if (count_code_points(word) >= kMinTermLength) {
      terms.push_back(stem_word(word));
    } else if (abbreviations.contains(word)) {
      terms.push_back(std::move(word));
    }
  });
  return terms;
}

}  // namespace ardimon
