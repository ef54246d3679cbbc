#include "app/shell.h"

#include <mutex>

namespace ardimon {

// Events and replies may come from worker threads at any moment, including
// while the shell is being torn down; the relay lets them find out safely
// that nobody listens any more.
struct Shell::Relay {
  std::mutex mutex;
  Shell* target = nullptr;

  void forward(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex);
    if (target) target->deliver_event(name, payload);
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (target) target->post(std::move(task));
  }
};

Shell::Shell() : relay_(std::make_shared<Relay>()) { relay_->target = this; }

Shell::~Shell() { detach(); }

EventSink Shell::event_sink() {
  return [relay = relay_](std::string_view name, const nlohmann::ordered_json& payload) {
    try {
      relay->forward(name, payload);
    } catch (...) {
      // An event that cannot be delivered is dropped; the sender goes on.
    }
  };
}

std::function<void(std::function<void()>)> Shell::safe_post() {
  return [relay = relay_](std::function<void()> task) { relay->post(std::move(task)); };
}

void Shell::detach() {
  std::lock_guard lock(relay_->mutex);
  relay_->target = nullptr;
}

void Shell::manage(std::unique_ptr<Backend> backend) {
  // Deliberately released: detached jobs may use it until the process ends.
  backend_ = backend.release();
}

void Shell::invoke(std::string name, CommandArgs args, ReplyFn reply) {
  post([this, name = std::move(name), args = std::move(args), reply = std::move(reply)] {
    if (!backend_) {
      reply(std::unexpected(std::string("the application is still starting")));
      return;
    }
    CommandContext context = backend_->command_context();
    if (!chooser_) {
      if (auto dialog = model_file_chooser()) chooser_.emplace(std::move(dialog));
    }
    if (chooser_) {
      context.choose_model_file = [this](bool same_as_last) {
        return chooser_->choose(same_as_last);
      };
    }
    dispatch_command(context, name, args, reply);
  });
}

}  // namespace ardimon
