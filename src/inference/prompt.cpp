#include "inference/prompt.h"

#include <array>

#include "inference/unicode_text.h"
#include "records/records.h"

namespace ardimon {
namespace {

constexpr std::size_t kProfileFieldLimit = 256;

const std::string& opening_for(const std::optional<std::string>& assistant_id,
                               const PromptTexts& texts) {
  if (assistant_id == "finance") return texts.sys_finance;
  if (assistant_id == "tax") return texts.sys_tax;
  if (assistant_id == "gov") return texts.sys_gov;
  return texts.sys_default;
}

void append_trimmed(std::string& out, std::string_view text) {
  out += trim_unicode_white_space(text);
}

void append_profile(std::string& out, const PromptProfile& profile, const PromptTexts& texts) {
  append_trimmed(out, texts.sys_profile_intro);
  out += "\n";
  const std::array<std::pair<const char*, const std::string*>, 3> lines{{
      {"ФИО: ", &profile.full_name},
      {"Дата рождения: ", &profile.birth_date},
      {"Адрес регистрации: ", &profile.address},
  }};
  for (const auto& [label, field] : lines) {
    if (field->empty()) continue;
    out += label;
    out += *field;
    out += "\n";
  }
}

// Every non-overlapping occurrence of `marker`, left to right.
std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(marker, at);
    if (found == std::string_view::npos) {
      out += text.substr(at);
      return out;
    }
    out += text.substr(at, found - at);
    at = found + marker.size();
  }
}

}  // namespace

std::string system_opening(const std::optional<std::string>& assistant_id,
                           const PromptTexts& texts) {
  std::string out = "<|im_start|>system\n";
  append_trimmed(out, opening_for(assistant_id, texts));
  out += "\n";
  append_trimmed(out, texts.sys_common);
  out += "\n";
  return out;
}

std::string build_chat_prompt(const std::vector<ChatMessage>& messages,
                              const std::optional<std::string>& assistant_id,
                              const std::optional<std::string>& passages,
                              const std::optional<PromptProfile>& profile, const PromptTexts& texts,
                              std::optional<CalendarDate> today) {
  std::string out = system_opening(assistant_id, texts);
  if (today) out += today_line(*today);
  if (passages) {
    append_trimmed(out, texts.sys_passages_intro);
    out += "\n\n";
    out += *passages;
    out += "\n";
  }
  if (profile) append_profile(out, *profile, texts);
  out += "<|im_end|>\n";
  for (const ChatMessage& message : messages) {
    if (message.role != "system") out += render_turn(message);
  }
  out += "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return out;
}

std::string today_line(CalendarDate today) { return "Сегодня " + russian_date_text(today) + ".\n"; }

std::string render_turn(const ChatMessage& message) {
  return "<|im_start|>" + message.role + "\n" + message.content + "<|im_end|>\n";
}

std::string clean_profile_field(std::string_view text) {
  // One round of removals can join the halves around a removed marker into
  // a new one ("<<||" leaves "<|"), so rounds repeat until nothing changes;
  // otherwise a profile field could still open a turn of its own.
  std::string stripped(text);
  for (std::string before; stripped != before;) {
    before = stripped;
    for (std::string_view marker :
         {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|", "|>"}) {
      stripped = remove_all(stripped, marker);
    }
  }
  std::string joined;
  for (std::string_view piece : split_unicode_white_space(stripped)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(first_code_points(joined, kProfileFieldLimit));
}

std::optional<PromptProfile> load_prompt_profile(const Env& env) {
  std::optional<UserProfile> stored = load_user_profile(env);
  if (!stored) return std::nullopt;
  PromptProfile profile{clean_profile_field(stored->full_name),
                        clean_profile_field(stored->birth_date),
                        clean_profile_field(stored->address)};
  if (profile.full_name.empty() && profile.birth_date.empty() && profile.address.empty()) {
    return std::nullopt;
  }
  return profile;
}

}  // namespace ardimon
