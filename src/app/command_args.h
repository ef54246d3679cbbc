// Argument reading for commands: pulls typed values out of the JSON object a
// command was called with. Each reader names the command and the key in its
// failure text, so the interface learns exactly which argument was wrong.
// Keys a command does not read are ignored.
//
// Thread contract: pure functions over their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/chat_message.h"

namespace ardimon {

using CommandArgs = nlohmann::json;

// The failure for arguments that are not one JSON object.
std::string args_not_object_text(std::string_view command);

// The arguments as sent: `text` must hold one JSON object.
std::expected<CommandArgs, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text);

// A string under `key`; missing (or null) fails.
std::expected<std::string, std::string> read_string(const CommandArgs& args,
                                                    std::string_view command, std::string_view key);

// A string under `key`; missing or null gives nothing.
std::expected<std::optional<std::string>, std::string> read_optional_string(
    const CommandArgs& args, std::string_view command, std::string_view key);

// A JSON object under `key`; missing (or null) fails.
std::expected<CommandArgs, std::string> read_object(const CommandArgs& args,
                                                    std::string_view command, std::string_view key);

// A JSON number that is a whole number from 0 to 4294967295; missing (or
// null) fails. A number written as a string is refused.
std::expected<std::uint32_t, std::string> read_u32(const CommandArgs& args,
                                                   std::string_view command, std::string_view key);

// As read_u32, but missing or null gives nothing.
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(const CommandArgs& args,
                                                                           std::string_view command,
                                                                           std::string_view key);

// An array of objects, each with the string keys `role` and `content`.
std::expected<std::vector<ChatMessage>, std::string> read_messages(const CommandArgs& args,
                                                                   std::string_view command,
                                                                   std::string_view key);

// The arguments of `generate`, read in the order messages, maxTokens, seed,
// assistantId; the first bad one ends the reading.
struct GenerateArgs {
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<std::uint32_t> seed;
  std::optional<std::string> assistant_id;
};
std::expected<GenerateArgs, std::string> read_generate_args(const CommandArgs& args);

}  // namespace ardimon
