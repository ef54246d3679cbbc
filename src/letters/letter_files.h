// A filled letter as the bytes of a file a person can print or send: an
// Office Open XML document (DOCX) or an A4 PDF with its fonts embedded.
// Both formats sit behind this one interface; the writers use libzip and
// cairo + pango, which exist on every platform the program is built for.
//
// Thread contract: pure functions over their arguments, safe from any
// thread (fontconfig and pango guard their own caches).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "letters/letter.h"

namespace ardimon {

enum class LetterFormat { docx, pdf };

// "docx" or "pdf", exactly; nothing for anything else.
std::optional<LetterFormat> letter_format_named(std::string_view name);
std::string_view letter_format_extension(LetterFormat format);

// A failure is a Russian sentence with the writer's detail after «Подробнее».
std::expected<std::string, std::string> letter_file_bytes(const Letter& letter,
                                                          LetterFormat format);

// The two writers behind letter_file_bytes; a failure is technical detail.
std::expected<std::string, std::string> letter_docx_bytes(const Letter& letter);
std::expected<std::string, std::string> letter_pdf_bytes(const Letter& letter);

// Text as XML character data or attribute value: & < > " ' escaped.
std::string xml_escaped(std::string_view text);

}  // namespace ardimon
