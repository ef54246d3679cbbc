// PageBridge: the window's command and event channel as text. The page side
// is a script the window injects before any page script runs; it defines
//
//   window.__ardimon_bridge = {
//     invoke(name, args) -> Promise  (resolves with the reply's JSON value,
//                                     rejects with the failure text)
//     on(eventName, handler(payload))
//   }
//
// and posts each call as {"id": N, "name": NAME, "args": {...}} to the
// native message handler kBridgeHandlerName. The native side answers with
// scripts made by reply_script() and event_script().
//
// Every JSON text handed to the web view is pure ASCII (\uXXXX escapes,
// surrogate pairs above U+FFFF): the web view's script runner does not carry
// other bytes through intact, and the page reads the same strings either way.
//
// Thread contract: pure functions and constants, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"

namespace ardimon {

inline constexpr std::string_view kBridgeHandlerName = "ardimon_host";

// The script that defines window.__ardimon_bridge.
std::string_view bridge_script();

struct BridgeCall {
  std::uint64_t id = 0;
  std::string name;
  CommandArgs args;
};

// A call as the page posted it. A call whose id cannot be read cannot be
// answered and fails with `reply_id` unset; one whose args are not an object
// fails with the shell's argument failure and its id.
struct BridgeCallFailure {
  std::optional<std::uint64_t> reply_id;
  std::string text;
};
std::expected<BridgeCall, BridgeCallFailure> parse_bridge_call(std::string_view message);

// JSON text in the ASCII-only form described above.
std::string ascii_json(const nlohmann::ordered_json& value);

// Settles the page's promise for call `id` with `reply`.
std::string reply_script(std::uint64_t id, const CommandResult& reply);

// Hands one event to the page's listeners for `name`.
std::string event_script(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace ardimon
