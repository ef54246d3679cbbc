// Prompt assembly: the chat-layout prompt of one answer (system turn with
// the assistant's texts, passages and profile; the conversation; an open
// assistant turn with an empty reasoning block), and the profile as the
// prompt uses it.
//
// Thread contract: pure functions, except load_prompt_profile, which reads
// "profile.json" anew on each call; all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The text every prompt of the assistant opens with: the start of the system
// turn, the assistant's opening and the common text.
std::string system_opening(const std::optional<std::string>& assistant_id,
                           const PromptTexts& texts);

// The whole prompt, byte for byte; it begins with system_opening(). Messages whose role is exactly
// "system" are left out; every other message is copied unchanged. With
// `today`, the line of today_line follows the opening: after it, so the
// opening's saved state serves every day.
std::string build_chat_prompt(const std::vector<ChatMessage>& messages,
                              const std::optional<std::string>& assistant_id,
                              const std::optional<std::string>& passages,
                              const std::optional<PromptProfile>& profile, const PromptTexts& texts,
                              std::optional<CalendarDate> today = std::nullopt);

// "Сегодня 21.12.2026.\n": the date the model reckons terms and rule changes from.
std::string today_line(CalendarDate today);

// One conversation turn as the prompt writes it: "<|im_start|>" role "\n"
// content "<|im_end|>\n".
std::string render_turn(const ChatMessage& message);

// Chat markers removed, white-space runs collapsed to single spaces (ends
// trimmed), cut to 256 code points.
std::string clean_profile_field(std::string_view text);

// The profile for this answer, or nothing when it is missing, unreadable or
// empty once cleaned.
std::optional<PromptProfile> load_prompt_profile(const Env& env);

}  // namespace ardimon
