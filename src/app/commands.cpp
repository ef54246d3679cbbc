#include "app/commands.h"

#include <array>

namespace ardimon {
namespace {

using Handler = void (*)(CommandContext&, const CommandArgs&, const ReplyFn&);

// Most commands finish on the main thread; this adapts such a command to the
// table's handler shape by replying with what it returns.
template <CommandReply (*Command)(CommandContext&, const CommandArgs&)>
void now(CommandContext& context, const CommandArgs& args, const ReplyFn& reply) {
  reply(Command(context, args));
}

CommandReply get_model_status(CommandContext& context, const CommandArgs&) {
  return context.state.current_status().to_json();
}

CommandReply get_model_update(CommandContext& context, const CommandArgs&) {
  auto update = context.state.current_pending_update();
  if (!update) return nullptr;
  return *update;
}

CommandReply cancel_generation(CommandContext& context, const CommandArgs&) {
  context.state.cancel_flag.store(true, std::memory_order_relaxed);
  return nullptr;
}

struct Command {
  std::string_view name;
  Handler handler;
};

constexpr std::array kCommands{
    Command{"get_model_status", now<get_model_status>},
    Command{"get_model_update", now<get_model_update>},
    Command{"cancel_generation", now<cancel_generation>},
};

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return "unknown command: " + std::string(name);
}

void dispatch_command(CommandContext& context, std::string_view name, const CommandArgs& args,
                      ReplyFn reply) {
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    // A fault inside a command's own work becomes its failed reply; nothing
    // a command meets may end the process.
    try {
      command.handler(context, args, reply);
    } catch (...) {
      reply(std::unexpected(WorkerPool::describe_current_exception()));
    }
    return;
  }
  reply(std::unexpected(unknown_command_text(name)));
}

}  // namespace ardimon
