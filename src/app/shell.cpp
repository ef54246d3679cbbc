#include "app/shell.h"

#include <mutex>

namespace ardimon {

// Events may come from worker threads at any moment, including while the
// shell is being torn down; the relay lets them find out safely that nobody
// listens any more.
struct Shell::Relay {
  std::mutex mutex;
  Shell* target = nullptr;

  void forward(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex);
    if (target) target->deliver_event(name, payload);
  }
};

Shell::Shell() : relay_(std::make_shared<Relay>()) { relay_->target = this; }

Shell::~Shell() { stop_events(); }

EventSink Shell::event_sink() {
  return [relay = relay_](std::string_view name, const nlohmann::ordered_json& payload) {
    try {
      relay->forward(name, payload);
    } catch (...) {
      // An event that cannot be delivered is dropped; the sender goes on.
    }
  };
}

void Shell::stop_events() {
  std::lock_guard lock(relay_->mutex);
  relay_->target = nullptr;
}

void Shell::manage(std::unique_ptr<Backend> backend) {
  // Deliberately released: detached jobs may use it until the process ends.
  backend_ = backend.release();
}

void Shell::invoke(std::string name, std::string_view args_text, ReplyFn reply) {
  auto args = parse_command_args(name, args_text);
  if (!args) {
    reply(std::unexpected(std::move(args.error())));
    return;
  }
  post([this, name = std::move(name), args = std::move(*args), reply = std::move(reply)] {
    if (!backend_) {
      reply(std::unexpected(std::string("the application is still starting")));
      return;
    }
    CommandContext context = backend_->command_context();
    dispatch_command(context, name, args, reply);
  });
}

std::expected<CommandArgs, std::string> parse_command_args(std::string_view name,
                                                           std::string_view args_text) {
  auto args = CommandArgs::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected("invalid args for command `" + std::string(name) +
                           "`: expected a JSON object");
  }
  return args;
}

}  // namespace ardimon
