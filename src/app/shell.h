// Shell: the host around the backend — the window, or the development HTTP
// server. It runs the event loop, is the one way onto the main thread, sends
// events to the page and keeps the backend (the managed state) for the life
// of the process. Calls from the page go through invoke(), which runs each
// command on the main thread, one at a time.
//
// Thread contract: post(), invoke() and the event sink are safe from any
// thread; run() and manage() are called on the main thread. Events emitted
// after the shell has begun to shut down are dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/model_file_chooser.h"
#include "app/setup.h"
#include "base/app_state.h"

namespace ardimon {

class Shell {
 public:
  Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell();

  // Runs the event loop until the shell ends; returns the exit status.
  virtual int run() = 0;

  // Queues `task` to run on the main thread.
  virtual void post(std::function<void()> task) = 0;

  // The event channel to hand to AppState: forwards to deliver_event().
  EventSink event_sink();

  // Keeps the backend until the process ends. Jobs still running when the
  // event loop ends are not waited for, so the backend is never destroyed.
  void manage(std::unique_ptr<Backend> backend);

  // Runs the command `name` on the main thread; `reply` may be called on
  // any thread.
  void invoke(std::string name, CommandArgs args, ReplyFn reply);

 protected:
  // The system's dialog for choosing a model file, on the main thread; an
  // empty function where the shell has none.
  virtual std::function<std::optional<std::filesystem::path>()> model_file_chooser() { return {}; }

  // Sends one event to every listener of the page; called on any thread.
  virtual void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) = 0;

  // post() as a value that outlives the shell: once the shell has detached,
  // the tasks handed to it are dropped. Replies that arrive from worker
  // threads go this way.
  std::function<void(std::function<void()>)> safe_post();

  // Stops forwarding events and safe_post() tasks; derived shells call it
  // first in their destructors, before the members they use are gone.
  void detach();

 private:
  struct Relay;
  std::shared_ptr<Relay> relay_;
  Backend* backend_ = nullptr;
  // Made on the first call, on the main thread, where the shell has a dialog.
  std::optional<ModelFileChooser> chooser_;
};

}  // namespace ardimon
