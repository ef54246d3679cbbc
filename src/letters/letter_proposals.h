// Values for a letter's form read out of a conversation by the chat model.
// The person's facts come from what the person wrote: only the "user"
// messages reach the model, and a value is kept only when the person's own
// words hold it (the sum's figures, the date's day and month, most of a
// text's words), so nothing the assistant said, and nothing the model makes
// up, becomes a proposal. Each value is checked as a letter's value is
// (letter_field_value); the form shows it as a proposal for the person to
// accept or dismiss.
//
// Thread contract: the parsing and prompt functions are pure and safe from
// any thread; propose_letter_fields blocks on the chat model
// (run_completion) and runs on a worker thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/calendar.h"
#include "inference/chat_message.h"
#include "inference/prompt.h"
#include "letters/letter_templates.h"

namespace ardimon {

// The most of the person's words the model reads, in code points: the
// newest ones.
inline constexpr std::size_t kProposalFactsLimit = 6000;

struct LetterProposal {
  std::string name;   // a field of the template
  std::string value;  // as the form takes it: 03.03.2026, 24 990
  bool operator==(const LetterProposal&) const = default;
};

struct LetterProposals {
  std::vector<LetterProposal> proposals;  // in the template's field order
  bool stopped = false;                   // cut by a stop before the model finished
};

// What the person wrote: the "user" messages' texts, oldest first, one blank
// line between them, control characters as spaces, cut to the newest
// kProposalFactsLimit code points.
std::string person_facts(const std::vector<ChatMessage>& conversation);

// The prompt that asks the model for the template's fields, one
// "name: value" line each, from `facts`; `today` lets it date "3 марта".
Prompt letter_proposal_prompt(const LetterTemplate& letter, std::string_view facts,
                              CalendarDate today);

// The proposals in a model's `output`: "name: value" lines (a field's label
// is taken for its name) or one JSON object. Unknown names, repeated ones,
// empty or "не указано" values, values that fail the letter's checks and
// values the person's `facts` do not hold are dropped. A date without a year
// is the latest such day not after `today`; a sum loses its «руб.».
std::vector<LetterProposal> parse_letter_proposals(const LetterTemplate& letter,
                                                   std::string_view output, std::string_view facts,
                                                   CalendarDate today);

// Asks the loaded chat model (greedy, a short budget). No "user" message
// gives no proposals without asking; no model loaded fails with
// kNoChatModelText. `stop` is asked at every step.
std::expected<LetterProposals, std::string> propose_letter_fields(
    const LetterTemplate& letter, const std::vector<ChatMessage>& conversation, CalendarDate today,
    const std::function<bool()>& stop);

}  // namespace ardimon
