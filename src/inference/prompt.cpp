#include "inference/prompt.h"

#include <array>
#include <optional>
#include <utility>

#include "inference/runtime.h"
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

void append_trimmed(Prompt& out, std::string_view text) {
  out.text(trim_unicode_white_space(text));
}

void append_profile(Prompt& out, const PromptProfile& profile, const PromptTexts& texts) {
  append_trimmed(out, texts.sys_profile_intro);
  out.text("\n");
  const std::array<std::pair<const char*, const std::string*>, 3> lines{{
      {"ФИО: ", &profile.full_name},
      {"Дата рождения: ", &profile.birth_date},
      {"Адрес регистрации: ", &profile.address},
  }};
  for (const auto& [label, field] : lines) {
    if (field->empty()) continue;
    out.text(label).text(*field).text("\n");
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

Prompt& Prompt::marker(std::string_view marker) {
  pieces_.push_back({std::string(marker), true});
  return *this;
}

Prompt& Prompt::text(std::string_view text) {
  if (text.empty()) return *this;
  if (!pieces_.empty() && !pieces_.back().is_marker) {
    pieces_.back().bytes += text;
  } else {
    pieces_.push_back({std::string(text), false});
  }
  return *this;
}

Prompt& Prompt::append(const Prompt& other) {
  for (const Piece& piece : other.pieces_) {
    piece.is_marker ? marker(piece.bytes) : text(piece.bytes);
  }
  return *this;
}

std::string Prompt::joined() const {
  std::string out;
  for (const Piece& piece : pieces_) out += piece.bytes;
  return out;
}

std::expected<std::vector<llama_token>, std::string> Prompt::tokens(
    const llama_model* model) const {
  std::size_t offset = 0;  // of the piece in the joined prompt
  for (const Piece& piece : pieces_) {
    if (const std::size_t at = piece.bytes.find('\0'); at != std::string::npos) {
      return std::unexpected(nul_text(offset + at));
    }
    offset += piece.bytes.size();
  }
  // A marker the vocabulary has no token for is text like its neighbours,
  // read together with them as the whole prompt's text would be.
  std::vector<llama_token> out;
  std::string run;
  auto flush_run = [&]() -> std::expected<void, std::string> {
    auto tokens = tokenize(model, run, Markers::as_text);
    if (!tokens) return std::unexpected(tokens.error());
    out.insert(out.end(), tokens->begin(), tokens->end());
    run.clear();
    return {};
  };
  // A long conversation repeats the same few markers: each is looked up once.
  std::vector<std::pair<std::string_view, std::optional<llama_token>>> known;
  auto token_of = [&](std::string_view marker) -> std::optional<llama_token> {
    for (const auto& [text, token] : known) {
      if (text == marker) return token;
    }
    auto tokens = tokenize(model, marker, Markers::as_tokens);
    std::optional<llama_token> token;
    if (tokens && tokens->size() == 1) token = tokens->front();
    known.emplace_back(marker, token);
    return token;
  };
  for (const Piece& piece : pieces_) {
    if (piece.is_marker) {
      if (const std::optional<llama_token> token = token_of(piece.bytes)) {
        if (auto flushed = flush_run(); !flushed) return std::unexpected(flushed.error());
        out.push_back(*token);
        continue;
      }
    }
    run += piece.bytes;
  }
  if (auto flushed = flush_run(); !flushed) return std::unexpected(flushed.error());
  return out;
}

Prompt system_opening(const std::optional<std::string>& assistant_id, const PromptTexts& texts) {
  Prompt out;
  out.marker("<|im_start|>").text("system\n");
  append_trimmed(out, opening_for(assistant_id, texts));
  out.text("\n");
  append_trimmed(out, texts.sys_common);
  out.text("\n");
  return out;
}

Prompt build_chat_prompt(const std::vector<ChatMessage>& messages,
                         const std::optional<std::string>& assistant_id,
                         const std::optional<std::string>& passages,
                         const std::optional<PromptProfile>& profile, const PromptTexts& texts,
                         std::optional<CalendarDate> today) {
  Prompt out = system_opening(assistant_id, texts);
  if (today) out.text(today_line(*today));
  if (passages) {
    append_trimmed(out, texts.sys_passages_intro);
    out.text("\n\n").text(*passages).text("\n");
  }
  if (profile) append_profile(out, *profile, texts);
  out.marker("<|im_end|>").text("\n");
  for (const ChatMessage& message : messages) {
    if (message.role != "system") out.append(render_turn(message));
  }
  return out.append(open_assistant_turn());
}

Prompt open_assistant_turn() {
  Prompt out;
  out.marker("<|im_start|>").text("assistant\n").marker("<think>").text("\n\n");
  out.marker("</think>").text("\n\n");
  return out;
}

std::vector<std::size_t> assistant_turn_starts(const llama_model* model,
                                               const std::vector<llama_token>& tokens) {
  auto marker = tokenize(model, "<|im_start|>", Markers::as_tokens);
  auto role = tokenize(model, "assistant\n", Markers::as_text);
  if (!marker || marker->size() != 1 || !role || role->empty()) return {};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == marker->front() && tokens[i + 1] == role->front()) starts.push_back(i);
  }
  return starts;
}

std::string today_line(CalendarDate today) { return "Сегодня " + russian_date_text(today) + ".\n"; }

Prompt render_turn(const ChatMessage& message) {
  Prompt out;
  out.marker("<|im_start|>").text(message.role).text("\n").text(message.content);
  out.marker("<|im_end|>").text("\n");
  return out;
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
