// Prompt assembly over a conversation, an assistant id, passages and a
// profile all drawn from the input. The layout around the turns is fixed,
// every turn that is not "system" is copied unchanged and in order, and
// nothing else is added.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "inference/prompt.h"

namespace {

// Takes the input apart front to back: a flag is one byte's low bit, a text
// runs to the next backslash (or the end), at most `limit` bytes.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  bool take_flag() {
    if (rest_.empty()) return false;
    const bool flag = (rest_.front() & 1) != 0;
    rest_.remove_prefix(1);
    return flag;
  }
  std::string take_text(std::size_t limit) {
    const std::size_t end = std::min(rest_.find('\\'), std::min(limit, rest_.size()));
    std::string text(rest_.substr(0, end));
    rest_.remove_prefix(std::min(end + 1, rest_.size()));
    return text;
  }

 private:
  std::string_view rest_;
};

ardimon::PromptTexts test_texts() {
  return ardimon::PromptTexts{" default ", "\tfinance\n", "tax",      "gov",
                              " common\n", "passages:",   "profile:", "rewrite"};
}

std::optional<std::string> maybe_text(InputReader& input) {
  if (!input.take_flag()) return std::nullopt;
  return input.take_text(256);
}

std::string turn(const ardimon::ChatMessage& message) {
  return "<|im_start|>" + message.role + "\n" + message.content + "<|im_end|>\n";
}

// The length the system turn must have for these choices.
std::size_t system_turn_size(const std::optional<std::string>& assistant_id,
                             const std::optional<std::string>& passages,
                             const std::optional<ardimon::PromptProfile>& profile) {
  std::string opening = "default";
  if (assistant_id == "finance") opening = "finance";
  if (assistant_id == "tax") opening = "tax";
  if (assistant_id == "gov") opening = "gov";
  std::size_t size = std::string("<|im_start|>system\n").size() + opening.size() + 1 + 6 + 1;
  if (passages) size += 9 + 2 + passages->size() + 1;
  if (profile) {
    size += 8 + 1;
    if (!profile->full_name.empty())
      size += std::string("ФИО: ").size() + profile->full_name.size() + 1;
    if (!profile->birth_date.empty()) {
      size += std::string("Дата рождения: ").size() + profile->birth_date.size() + 1;
    }
    if (!profile->address.empty()) {
      size += std::string("Адрес регистрации: ").size() + profile->address.size() + 1;
    }
  }
  return size + std::string("<|im_end|>\n").size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const auto assistant_id = maybe_text(input);
  const auto passages = maybe_text(input);
  std::optional<ardimon::PromptProfile> profile;
  if (input.take_flag()) {
    profile = ardimon::PromptProfile{input.take_text(64), input.take_text(64), input.take_text(64)};
  }
  std::vector<ardimon::ChatMessage> messages;
  while (!input.empty() && messages.size() < 64) {
    std::string role = input.take_flag() ? "system" : input.take_text(16);
    messages.push_back({std::move(role), input.take_text(512)});
  }

  const std::string prompt =
      ardimon::build_chat_prompt(messages, assistant_id, passages, profile, test_texts()).joined();
  constexpr std::string_view kOpen = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  FUZZ_CHECK(ardimon::fuzz::starts_with(prompt, "<|im_start|>system\n"));
  FUZZ_CHECK(prompt.ends_with(kOpen));

  std::size_t offset = system_turn_size(assistant_id, passages, profile);
  FUZZ_CHECK(prompt.substr(offset - 11, 11) == "<|im_end|>\n");
  for (const auto& message : messages) {
    if (message.role == "system") continue;
    const std::string expected = turn(message);
    FUZZ_CHECK(prompt.compare(offset, expected.size(), expected) == 0);
    offset += expected.size();
  }
  FUZZ_CHECK(offset + kOpen.size() == prompt.size());
  return 0;
}
