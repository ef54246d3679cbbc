// The knowledge pack and section date line readers over any bytes: a pack
// the app would use reads back unchanged from its own encoding and yields an
// index dated by it; a refused one says so in the one failure form; a date
// line that is read writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "rag/knowledge_pack.h"
#include "rag/section_dates.h"

namespace {

constexpr std::size_t kDocuments = 2;
// A fixed day, so that a run finds what an earlier one found.
const ardimon::CalendarDate kToday{std::chrono::year(2026), std::chrono::month(12),
                                   std::chrono::day(21)};

void check_date_line(std::string_view line) {
  auto dates = ardimon::parse_date_line(line);
  if (!dates) return;
  std::string again = "<!-- сведения: " + ardimon::iso_date_text(dates->checked);
  if (dates->ends) again += "; действует до: " + ardimon::iso_date_text(*dates->ends);
  again += " -->";
  FUZZ_CHECK(again == line);
  FUZZ_CHECK(!dates->ends || *dates->ends > dates->checked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_date_line(text.substr(0, text.find('\n')));
  auto pack = ardimon::parse_knowledge_pack(text, kDocuments, kToday);
  if (!pack) {
    FUZZ_CHECK(ardimon::fuzz::starts_with(pack.error(), "not a sound knowledge pack: "));
    return 0;
  }
  FUZZ_CHECK(pack->version > 0 && pack->documents.size() == kDocuments);
  FUZZ_CHECK(ardimon::parse_knowledge_pack(ardimon::encode_knowledge_pack(*pack), kDocuments,
                                           kToday) == pack);
  const ardimon::KnowledgeIndex index = ardimon::build_pack_index(*pack);
  FUZZ_CHECK(index.edition == ardimon::pack_edition(*pack) && index.pack_version == pack->version);
  // A sound pack dates every section, and no date line stays in the text
  // under its heading.
  for (const ardimon::Passage& passage : index.passages) {
    if (!passage.text.starts_with("## ")) continue;
    FUZZ_CHECK(passage.dates.has_value());
    FUZZ_CHECK(passage.text.find("\n" + std::string(ardimon::kDateLineStart)) == std::string::npos);
  }
  return 0;
}
