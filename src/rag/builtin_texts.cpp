#include "rag/builtin_texts.h"

#include <cstdint>
#include <utility>

#include "inference/unicode_text.h"
#include "rag/builtin_text_data.h"
#include "rag/scramble.h"

namespace ardimon {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

// For a lead byte: how many continuation bytes follow and the range allowed
// for the first of them (the others are always 80..BF). 0 means the byte
// cannot start a sequence.
std::pair<int, ByteRange> sequence_shape(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, {0x80, 0xBF}};
  if (lead == 0xE0) return {2, {0xA0, 0xBF}};
  if (lead == 0xED) return {2, {0x80, 0x9F}};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, {0x80, 0xBF}};
  if (lead == 0xF0) return {3, {0x90, 0xBF}};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, {0x80, 0xBF}};
  if (lead == 0xF4) return {3, {0x80, 0x8F}};
  return {0, {0, 0}};
}

// Bytes of the longest well-formed prefix of a sequence starting at `i`
// (at least 1), and whether it is a complete code point.
std::pair<std::size_t, bool> scan_sequence(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  if (lead < 0x80) return {1, true};
  auto [continuations, first] = sequence_shape(lead);
  if (continuations == 0) return {1, false};
  std::size_t length = 1;
  for (int k = 0; k < continuations; ++k) {
    if (i + length >= bytes.size()) return {length, false};
    const auto b = static_cast<std::uint8_t>(bytes[i + length]);
    const ByteRange range = k == 0 ? first : ByteRange{0x80, 0xBF};
    if (b < range.low || b > range.high) return {length, false};
    ++length;
  }
  return {length, true};
}

std::string unscramble_trimmed(const BuiltinText& text) {
  return std::string(trim_unicode_white_space(unscramble_text(text)));
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [length, valid] = scan_sequence(bytes, i);
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += length;
  }
  return out;
}

std::string unscramble_text(const BuiltinText& text) {
  if (text.size == 0) return {};
  std::string bytes(reinterpret_cast<const char*>(text.bytes), text.size);
  scramble_in_place({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
  return repair_utf8(bytes);
}

std::span<const BuiltinText> knowledge_documents() { return builtin_data::knowledge_documents; }

std::vector<std::string> knowledge_document_names() {
  std::vector<std::string> names;
  for (const BuiltinText& name : builtin_data::knowledge_document_names)
    names.push_back(unscramble_text(name));
  return names;
}

std::string builtin_synonyms() { return unscramble_text(builtin_data::synonyms); }

PromptTexts builtin_prompt_texts() {
  return PromptTexts{
      .sys_default = unscramble_trimmed(builtin_data::sys_default),
      .sys_finance = unscramble_trimmed(builtin_data::sys_finance),
      .sys_tax = unscramble_trimmed(builtin_data::sys_tax),
      .sys_gov = unscramble_trimmed(builtin_data::sys_gov),
      .sys_common = unscramble_trimmed(builtin_data::sys_common),
      .sys_passages_intro = unscramble_trimmed(builtin_data::sys_passages_intro),
      .sys_profile_intro = unscramble_trimmed(builtin_data::sys_profile_intro),
      .sys_query_rewrite = unscramble_trimmed(builtin_data::sys_query_rewrite),
  };
}

std::string model_base_url() { return unscramble_text(builtin_data::model_base_url); }

}  // namespace ardimon
