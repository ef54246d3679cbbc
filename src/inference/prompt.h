// Prompt assembly: the chat-layout prompt of one answer (system turn with
// the assistant's texts, passages and profile; the conversation; an open
// assistant turn with an empty reasoning block), and the profile as the
// prompt uses it.
//
// Thread contract: pure functions, except load_prompt_profile, which reads
// "profile.json" anew on each call; all are safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include "base/calendar.h"

#include "base/env.h"
#include "inference/chat_message.h"
#include "inference/prompt_texts.h"

namespace ardimon {

// The user's details, each already cleaned; at least one is non-empty.
struct PromptProfile {
  std::string full_name;
  std::string birth_date;
  std::string address;
  bool operator==(const PromptProfile&) const = default;
};

// A prompt as the model reads it: the chat layout's own markers, which
// become control tokens, and text, which never does, whoever wrote it.
class Prompt {
 public:
  // One of the layout's markers ("<|im_start|>", "<|im_end|>", "<think>",
  // "</think>").
  Prompt& marker(std::string_view marker);
  Prompt& text(std::string_view text);
  Prompt& append(const Prompt& other);

  // The prompt byte for byte, markers written out.
  std::string joined() const;

  // Markers as their tokens; each run of text between them tokenised as
  // plain text. A prompt whose texts hold no marker gives the same tokens as
  // its joined text read with Markers::as_tokens. Failures are tokenize()'s.
  std::expected<std::vector<llama_token>, std::string> tokens(const llama_model* model) const;

 private:
  struct Piece {
    std::string bytes;
    bool is_marker;
  };
  std::vector<Piece> pieces_;
};

// The text every prompt of the assistant opens with: the start of the system
// turn, the assistant's opening and the common text.
Prompt system_opening(const std::optional<std::string>& assistant_id, const PromptTexts& texts);

// The whole prompt; it begins with system_opening(). Messages whose role is
// exactly "system" are left out; every other message is copied unchanged, as
// text: its role and content never become markers. With `today`, the line of
// today_line follows the opening: after it, so the opening's saved state
// serves every day.
Prompt build_chat_prompt(const std::vector<ChatMessage>& messages,
                         const std::optional<std::string>& assistant_id,
                         const std::optional<std::string>& passages,
                         const std::optional<PromptProfile>& profile, const PromptTexts& texts,
                         std::optional<CalendarDate> today = std::nullopt);

// The assistant's turn opened for the model to write, with an empty
// reasoning block: how every prompt ends.
Prompt open_assistant_turn();

// "Сегодня 21.12.2026.\n": the date the model reckons terms and rule changes from.
std::string today_line(CalendarDate today);

// Where each assistant turn begins in a prompt's tokens (its "<|im_start|>"
// token), the open one at the prompt's end included; none when the model has
// no token for the marker. A follow-up question's prompt repeats the last
// one up to the start of its open assistant turn.
std::vector<std::size_t> assistant_turn_starts(const llama_model* model,
                                               const std::vector<llama_token>& tokens);

// One conversation turn as the prompt writes it: "<|im_start|>" role "\n"
// content "<|im_end|>\n".
Prompt render_turn(const ChatMessage& message);

// Chat markers removed, white-space runs collapsed to single spaces (ends
// trimmed), cut to 256 code points.
std::string clean_profile_field(std::string_view text);

// The profile for this answer, or nothing when it is missing, unreadable or
// empty once cleaned.
std::optional<PromptProfile> load_prompt_profile(const Env& env);

}  // namespace ardimon
