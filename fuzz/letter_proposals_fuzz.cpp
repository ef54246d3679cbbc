// A chat model's reply read for a letter's form, whatever the model (or a
// person steering it) writes. The input's first byte picks the template; the
// rest is cut at 0x1E into the model's output and the person's own words.
// Every proposal names a field of the template once, in the template's
// order, and its value is one the letter takes as it is.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "letters/letter.h"
#include "letters/letter_proposals.h"
#include "letters/letter_templates.h"
#include "records/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto templates = ardimon::letter_templates();
  FUZZ_CHECK(!templates.empty());
  if (size == 0) return 0;
  const ardimon::LetterTemplate& letter = templates[data[0] % templates.size()];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = input.find('\x1e');
  const std::string_view output = input.substr(0, cut);
  const std::string_view facts =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const ardimon::CalendarDate today{std::chrono::year{2026}, std::chrono::month{12},
                                    std::chrono::day{31}};

  const auto proposals = ardimon::parse_letter_proposals(letter, output, facts, today);
  std::size_t next_field = 0;
  for (const ardimon::LetterProposal& proposal : proposals) {
    while (next_field < letter.fields.size() && letter.fields[next_field].name != proposal.name)
      ++next_field;
    // Found after the previous proposal's field: known, once, in order.
    FUZZ_CHECK(next_field < letter.fields.size());
    const ardimon::LetterField& field = letter.fields[next_field++];
    FUZZ_CHECK(!proposal.value.empty() && ardimon::is_valid_utf8(proposal.value));
    const auto taken = ardimon::letter_field_value(field, proposal.value);
    FUZZ_CHECK(taken.has_value() && *taken == proposal.value);
  }
  return 0;
}
