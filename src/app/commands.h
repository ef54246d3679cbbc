// The command table: every command the interface may call, by exact name,
// and the one entry point that runs a call.
//
// Thread contract: dispatch_command() is called on the main thread, one call
// at a time. A reply is delivered exactly once, through the ReplyFn; most
// commands reply before dispatch_command() returns, `generate` and
// `propose_document_fields` reply later from a worker thread, so a ReplyFn
// must be safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "base/app_state.h"
#include "base/env.h"
#include "base/worker_pool.h"
#include "links/process_spawner.h"
#include "models/model_lifecycle.h"

namespace ardimon {

// What the command handlers reach: the process's shared parts. Everything
// here outlives every command and every job the commands start.
struct CommandContext {
  AppState& state;
  const Env& env;
  WorkerPool& pool;
  ProcessSpawner& spawner;
  ModelServices& models;
  std::string_view site_host;
  // The system's file dialog for choosing a model file, where the shell has
  // one (the window); none when the chosen path comes with the call. With
  // true it gives the file it gave last, without asking (ModelFileChooser).
  std::function<std::optional<std::filesystem::path>(bool same_as_last)> choose_model_file = {};
};

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

// The shell's own failure for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

// Runs the command `name` with `args` and hands its outcome to `reply`. A name
// not in the table gets unknown_command_text() and runs nothing.
void dispatch_command(CommandContext& context, std::string_view name, const CommandArgs& args,
                      ReplyFn reply);

}  // namespace ardimon
