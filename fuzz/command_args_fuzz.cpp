// Command arguments as the interface sends them: any bytes as the argument
// text of every command, read the way each command reads its arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/command_args.h"
#include "fuzz/fuzz_check.h"

namespace {

using ardimon::CommandArgs;

// Every argument key the commands read, with the command that reads it.
struct ArgumentUse {
  std::string_view command;
  std::string_view key;
};
constexpr ArgumentUse kStringArguments[] = {
    {"save_settings", "data"}, {"save_profile", "data"},     {"save_conversations", "data"},
    {"open_url", "url"},       {"open_external_url", "url"},
};

void check_string_argument(const CommandArgs& args, const ArgumentUse& use) {
  auto value = ardimon::read_string(args, use.command, use.key);
  auto it = args.find(use.key);
  const bool is_string = it != args.end() && it->is_string();
  FUZZ_CHECK(value.has_value() == is_string);
  if (value) FUZZ_CHECK(*value == it->get_ref<const std::string&>());
  // A failure names the command and the key, so the interface can tell them.
  if (!value) FUZZ_CHECK(value.error().find(use.command) != std::string::npos);
  if (!value) FUZZ_CHECK(value.error().find(use.key) != std::string::npos);
}

// A number read as u32 must be the very number that was sent.
void check_u32(const CommandArgs& args, std::string_view key) {
  auto value = ardimon::read_optional_u32(args, "generate", key);
  if (!value || !*value) return;
  const CommandArgs& sent = args.at(key);
  FUZZ_CHECK(sent.is_number());
  if (sent.is_number_float()) {
    FUZZ_CHECK(sent.get<double>() == static_cast<double>(**value));
  } else if (sent.is_number_unsigned()) {
    FUZZ_CHECK(sent.get<std::uint64_t>() == **value);
  } else {
    FUZZ_CHECK(sent.get<std::int64_t>() == static_cast<std::int64_t>(**value));
  }
}

void check_generate(const CommandArgs& args) {
  auto read = ardimon::read_generate_args(args);
  check_u32(args, "maxTokens");
  check_u32(args, "seed");
  if (!read) {
    FUZZ_CHECK(read.error().find("generate") != std::string::npos);
    return;
  }
  const CommandArgs& messages = args.at("messages");
  FUZZ_CHECK(messages.is_array() && messages.size() == read->messages.size());
  for (std::size_t i = 0; i < read->messages.size(); ++i) {
    FUZZ_CHECK(messages[i].at("role").get_ref<const std::string&>() == read->messages[i].role);
    FUZZ_CHECK(messages[i].at("content").get_ref<const std::string&>() ==
               read->messages[i].content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = ardimon::parse_command_args("generate", text);
  if (!args) return 0;
  FUZZ_CHECK(args->is_object());
  for (const ArgumentUse& use : kStringArguments) check_string_argument(*args, use);
  check_generate(*args);
  return 0;
}
