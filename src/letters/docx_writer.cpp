// The DOCX writer: a minimal Office Open XML package (content types,
// relationships, styles, document) zipped in memory with libzip. Page and
// type follow an ordinary Russian business letter: A4, margins 30/15/20/20
// mm, Times New Roman 12 pt, justified paragraphs with a 1.25 cm indent.
#include <zip.h>

#include <memory>
#include <vector>

#include "letters/letter_files.h"

namespace ardimon {
namespace {

struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kDocumentRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr>)"
    R"(<w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:cs="Times New Roman" w:eastAsia="Times New Roman"/>)"
    R"(<w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="ru-RU" w:eastAsia="ru-RU" w:bidi="ar-SA"/>)"
    R"(</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="264" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(</w:styles>)";

// One paragraph; a line break inside the text becomes a break in the line.
std::string paragraph(std::string_view properties, std::string_view text,
                      std::string_view run_properties = {}) {
  std::string out = "<w:p><w:pPr>" + std::string(properties) + "</w:pPr><w:r>";
  if (!run_properties.empty()) out += "<w:rPr>" + std::string(run_properties) + "</w:rPr>";
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    out += "<w:t xml:space=\"preserve\">" + xml_escaped(text.substr(at, end - at)) + "</w:t>";
    if (end == std::string_view::npos) break;
    out += "<w:br/>";
    at = end + 1;
  }
  return out + "</w:r></w:p>";
}

std::string document_xml(const Letter& letter) {
  // The addressee block takes the right half of the line (9 cm from the margin).
  constexpr std::string_view kRightBlock = R"(<w:spacing w:after="0"/><w:ind w:left="5103"/>)";
  std::string body;
  for (const std::string& line : letter.addressee) body += paragraph(kRightBlock, line);
  // A blank line's worth between «Кому» and «От кого».
  constexpr std::string_view kApplicantFirst =
      R"(<w:spacing w:before="240" w:after="0"/><w:ind w:left="5103"/>)";
  for (std::size_t i = 0; i < letter.applicant.size(); ++i) {
    body += paragraph(i == 0 ? kApplicantFirst : kRightBlock, letter.applicant[i]);
  }
  body += paragraph(R"(<w:spacing w:before="480" w:after="240"/><w:jc w:val="center"/>)",
                    letter.heading, "<w:b/>");
  for (const std::string& text : letter.paragraphs) {
    body += paragraph(R"(<w:ind w:firstLine="709"/><w:jc w:val="both"/>)", text);
  }
  body += paragraph(R"(<w:spacing w:before="480"/>)", letter.date);
  body += paragraph(R"(<w:jc w:val="right"/>)", "____________________ / " + letter.signer);
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body +
         R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
         R"(<w:pgMar w:top="1134" w:right="850" w:bottom="1134" w:left="1701" w:header="709" w:footer="709" w:gutter="0"/>)"
         R"(</w:sectPr></w:body></w:document>)";
}

std::string zip_failure(zip_error_t* error) {
  return std::string("docx: ") + zip_error_strerror(error);
}

// The archive's bytes, read back from the memory source it was written to.
std::expected<std::string, std::string> source_bytes(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE) ||
      zip_source_open(source) < 0) {
    return std::unexpected(zip_failure(zip_source_error(source)));
  }
  std::string out(stat.size, '\0');
  const zip_int64_t read = zip_source_read(source, out.data(), out.size());
  zip_source_close(source);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected("docx: the archive could not be read back");
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> letter_docx_bytes(const Letter& letter) {
  const std::vector<std::pair<const char*, std::string>> parts{
      {"[Content_Types].xml", std::string(kContentTypes)},
      {"_rels/.rels", std::string(kPackageRelationships)},
      {"word/_rels/document.xml.rels", std::string(kDocumentRelationships)},
      {"word/styles.xml", std::string(kStyles)},
      {"word/document.xml", document_xml(letter)},
  };
  zip_error_t error;
  zip_error_init(&error);
  ZipSource memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory) return std::unexpected(zip_failure(&error));
  ZipArchive archive(zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error));
  if (!archive) return std::unexpected(zip_failure(&error));
  // The archive now owns one reference to the memory source; this keeps
  // another so the bytes outlive zip_close.
  zip_source_keep(memory.get());
  for (const auto& [name, text] : parts) {
    zip_source_t* part = zip_source_buffer(archive.get(), text.data(), text.size(), 0);
    if (!part) return std::unexpected(zip_failure(zip_get_error(archive.get())));
    if (zip_file_add(archive.get(), name, part, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(part);
      return std::unexpected(zip_failure(zip_get_error(archive.get())));
    }
  }
  if (zip_close(archive.get()) < 0)
    return std::unexpected(zip_failure(zip_get_error(archive.get())));
  archive.release();  // zip_close freed it
  return source_bytes(memory.get());
}

}  // namespace ardimon
