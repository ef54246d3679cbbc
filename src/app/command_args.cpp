#include "app/command_args.h"

#include <cmath>
#include <limits>

namespace ardimon {
namespace {

constexpr std::string_view kMissing = "missing required key";
constexpr std::string_view kNotString = "expected a string";
constexpr std::string_view kNotU32 = "expected an unsigned 32-bit integer";
constexpr std::string_view kNotObject = "expected an object";

std::string arg_failure(std::string_view command, std::string_view key, std::string_view what) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += what;
  return text;
}

// The value under `key`, or nullptr when the key is absent or null: the
// interface sends null for an optional value it does not have.
const CommandArgs* find_value(const CommandArgs& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integers arrive as signed or unsigned; a float is accepted only when it is
// a whole number, so 5.0 reads as 5 and 5.5 is refused.
std::optional<std::uint32_t> as_u32(const CommandArgs& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > kMax) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < 0 || number > static_cast<std::int64_t>(kMax)) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    if (number < 0.0 || number > static_cast<double>(kMax)) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  return std::nullopt;
}

std::optional<ChatMessage> as_message(const CommandArgs& value) {
  if (!value.is_object()) return std::nullopt;
  auto role = value.find("role");
  auto content = value.find("content");
  if (role == value.end() || !role->is_string()) return std::nullopt;
  if (content == value.end() || !content->is_string()) return std::nullopt;
  return ChatMessage{role->get<std::string>(), content->get<std::string>()};
}

}  // namespace

std::string args_not_object_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: expected a JSON object";
}

std::expected<CommandArgs, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text) {
  auto args = CommandArgs::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected(args_not_object_text(command));
  }
  return args;
}

std::expected<std::string, std::string> read_string(const CommandArgs& args,
                                                    std::string_view command,
                                                    std::string_view key) {
  auto value = read_optional_string(args, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(arg_failure(command, key, kMissing));
  return std::move(**value);
}

std::expected<std::optional<std::string>, std::string> read_optional_string(
    const CommandArgs& args, std::string_view command, std::string_view key) {
  const CommandArgs* value = find_value(args, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(arg_failure(command, key, kNotString));
  return value->get<std::string>();
}

std::expected<CommandArgs, std::string> read_object(const CommandArgs& args,
                                                    std::string_view command,
                                                    std::string_view key) {
  const CommandArgs* value = find_value(args, key);
  if (!value) return std::unexpected(arg_failure(command, key, kMissing));
  if (!value->is_object()) return std::unexpected(arg_failure(command, key, kNotObject));
  return *value;
}

std::expected<std::uint32_t, std::string> read_u32(const CommandArgs& args,
                                                   std::string_view command, std::string_view key) {
  auto value = read_optional_u32(args, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(arg_failure(command, key, kMissing));
  return **value;
}

std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(const CommandArgs& args,
                                                                           std::string_view command,
                                                                           std::string_view key) {
  const CommandArgs* value = find_value(args, key);
  if (!value) return std::optional<std::uint32_t>();
  auto number = as_u32(*value);
  if (!number) return std::unexpected(arg_failure(command, key, kNotU32));
  return number;
}

std::expected<std::vector<ChatMessage>, std::string> read_messages(const CommandArgs& args,
                                                                   std::string_view command,
                                                                   std::string_view key) {
  const CommandArgs* value = find_value(args, key);
  if (!value) return std::unexpected(arg_failure(command, key, kMissing));
  if (!value->is_array()) {
    return std::unexpected(arg_failure(command, key, "expected an array of messages"));
  }
  std::vector<ChatMessage> messages;
  messages.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto message = as_message((*value)[i]);
    if (!message) {
      return std::unexpected(
          arg_failure(command, key,
                      "item " + std::to_string(i) +
                          ": expected an object with string keys `role` and `content`"));
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::expected<GenerateArgs, std::string> read_generate_args(const CommandArgs& args) {
  constexpr std::string_view kCommand = "generate";
  GenerateArgs out;
  auto messages = read_messages(args, kCommand, "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));
  out.messages = std::move(*messages);
  auto max_tokens = read_u32(args, kCommand, "maxTokens");
  if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));
  out.max_tokens = *max_tokens;
  auto seed = read_optional_u32(args, kCommand, "seed");
  if (!seed) return std::unexpected(std::move(seed.error()));
  out.seed = *seed;
  auto assistant_id = read_optional_string(args, kCommand, "assistantId");
  if (!assistant_id) return std::unexpected(std::move(assistant_id.error()));
  out.assistant_id = std::move(*assistant_id);
  return out;
}

}  // namespace ardimon
