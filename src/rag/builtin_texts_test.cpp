#include "rag/builtin_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inference/unicode_text.h"
#include "rag/scramble.h"

namespace ardimon {
namespace {

std::vector<unsigned char> scrambled(std::string_view text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  scramble_in_place(bytes);
  return bytes;
}

std::string read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(ARDIMON_SOURCE_DIR) / relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Unscramble, IsTheInverseOfTheGeneratorsTransform) {
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "1234567",
                                          "12345678",
                                          "123456789",
                                          "Возврат товара надлежащего качества\n",
                                          std::string(1000, 'x')};
  for (const std::string& text : texts) {
    const std::vector<unsigned char> bytes = scrambled(text);
    ASSERT_EQ(bytes.size(), text.size());
    EXPECT_EQ(unscramble_text({bytes.data(), bytes.size()}), text);
  }
}

TEST(Unscramble, StoredFormIsNotThePlainText) {
  const std::string text = "Налоговый вычет за лечение";
  const std::vector<unsigned char> bytes = scrambled(text);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()), text);
}

TEST(Unscramble, EveryCallGivesAFreshEqualCopy) {
  const std::vector<unsigned char> bytes = scrambled("копия");
  std::string first = unscramble_text({bytes.data(), bytes.size()});
  first[0] = 'X';
  EXPECT_EQ(unscramble_text({bytes.data(), bytes.size()}), "копия");
}

TEST(Unscramble, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"abc", "abc"},
      {"\xFF", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xC0\x80", r + r},  // overlong lead
      {"\xE2\x82", r},      // truncated three-byte sequence
      {"\xE2\x82"
       "a",
       r + "a"},                    // cut short by an ASCII byte
      {"\xE0\x80\x80", r + r + r},  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98"
       "a",
       r + "a"},                            // truncated four-byte sequence
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"Ё\xC3", "Ё" + r},
  };
  for (const auto& c : cases) {
    const std::vector<unsigned char> bytes = scrambled(c.input);
    EXPECT_EQ(unscramble_text({bytes.data(), bytes.size()}), c.expected) << c.input;
  }
}

TEST(BuiltinTexts, KnowledgeDocumentsAreTheTenSourceFilesInOrder) {
  const char* names[] = {
      "01-vozvrat.md",   "02-kachestvo.md", "03-ndfl-vychety.md", "04-imushchestvennye-nalogi.md",
      "05-gosuslugi.md", "06-vyplaty.md",   "07-banki.md",        "08-finbezopasnost.md",
      "09-zhkh.md",      "10-trud-dolgi.md"};
  ASSERT_EQ(knowledge_documents().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(unscramble_text(knowledge_documents()[i]),
              repair_utf8(read_source(std::string("data/knowledge/") + names[i])))
        << names[i];
  }
}

TEST(BuiltinTexts, PromptTextsAreTheSourceFilesTrimmed) {
  const PromptTexts texts = builtin_prompt_texts();
  const std::pair<std::string, const std::string*> cases[] = {
      {"sys_default", &texts.sys_default},
      {"sys_finance", &texts.sys_finance},
      {"sys_tax", &texts.sys_tax},
      {"sys_gov", &texts.sys_gov},
      {"sys_common", &texts.sys_common},
      {"sys_passages_intro", &texts.sys_passages_intro},
      {"sys_profile_intro", &texts.sys_profile_intro},
      {"sys_query_rewrite", &texts.sys_query_rewrite},
  };
  for (const auto& [name, text] : cases) {
    const std::string source = read_source("data/prompts/" + name + ".txt");
    EXPECT_EQ(*text, trim_unicode_white_space(source)) << name;
    EXPECT_EQ(trim_unicode_white_space(*text), *text) << name;
  }
}

// Empty in the default build: the files then come from the hub catalogue.
TEST(BuiltinTexts, ModelBaseUrlIsTheBuildSetting) {
  const std::string url = model_base_url();
  if (url.empty()) return;
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/")) << url;
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  текст \n", "текст"},
      {"\xE3\x80\x80слово\xC2\xA0", "слово"},  // ideographic and no-break spaces
      {"a b", "a b"},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(trim_unicode_white_space(input), expected) << input;
}

}  // namespace
}  // namespace ardimon
