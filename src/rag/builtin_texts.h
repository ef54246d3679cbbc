// The texts stored inside the program: the ten knowledge documents and their
// synonym table, the eight instruction texts and the model server's base address. They are kept
// in scrambled form and read back with unscramble_text.
//
// Thread contract: the stored texts are immutable; every function here is
// safe from any thread and returns a fresh copy.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/prompt_texts.h"

namespace ardimon {

// One text as stored: scrambled bytes, as many as the text's UTF-8 bytes.
struct BuiltinText {
  const unsigned char* bytes;
  std::size_t size;
};

// The stored text read back. Byte sequences that are not valid UTF-8 become
// U+FFFD, one per maximal ill-formed subpart. Never fails; nothing is cached.
std::string unscramble_text(const BuiltinText& text);

// Bytes read as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// The knowledge documents, in their fixed order (part of the cache format).
std::span<const BuiltinText> knowledge_documents();

// Their source files' names ("01-vozvrat.md"), in the same order; a pack
// made from those files names its documents alike.
std::vector<std::string> knowledge_document_names();

// The table of words people use for the same thing, one group a line.
std::string builtin_synonyms();

// The instruction texts, each unscrambled and trimmed of white space.
PromptTexts builtin_prompt_texts();

// The model server's base address, ending with "/".
std::string model_base_url();

}  // namespace ardimon
