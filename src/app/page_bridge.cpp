#include "app/page_bridge.h"

namespace ardimon {
namespace {

// Page side of the channel. The hooks the native side calls live on a
// frozen, non-writable property, so a page script can neither replace them
// nor the bridge itself.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ardimon_bridge')) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const post = (text) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const host = (handlers && handlers.ardimon_host) || window.ardimon_host;
    host.postMessage(text);
  };
  const bridge = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args }));
        } catch (error) {
          pending.delete(id);
          reject(String((error && error.message) || error));
        }
      });
    },
    on(eventName, handler) {
      const name = String(eventName);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
    },
  });
  const host = Object.freeze({
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event(name, payload) {
      for (const handler of listeners.get(name) || []) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, '__ardimon_bridge', { value: bridge });
  Object.defineProperty(window, '__ardimon_bridge_host', { value: host });
})();
)JS";

std::optional<std::uint64_t> read_id(const nlohmann::json& call) {
  auto id = call.find("id");
  if (id == call.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::expected<BridgeCall, BridgeCallFailure> parse_bridge_call(std::string_view message) {
  auto call = nlohmann::json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object()) {
    return std::unexpected(BridgeCallFailure{std::nullopt, "malformed bridge message"});
  }
  auto id = read_id(call);
  if (!id) return std::unexpected(BridgeCallFailure{std::nullopt, "bridge message without an id"});
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) {
    return std::unexpected(BridgeCallFailure{id, "bridge message without a command name"});
  }
  BridgeCall out{*id, name->get<std::string>(), nlohmann::json::object()};
  auto args = call.find("args");
  if (args == call.end()) return out;
  if (!args->is_object()) {
    return std::unexpected(BridgeCallFailure{id, args_not_object_text(out.name)});
  }
  out.args = std::move(*args);
  return out;
}

std::string ascii_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_script(std::uint64_t id, const CommandResult& reply) {
  std::string script = "window.__ardimon_bridge_host.reply(" + std::to_string(id);
  script += reply ? ", true, " + ascii_json(*reply) : ", false, " + ascii_json(reply.error());
  script += ");";
  return script;
}

std::string event_script(std::string_view name, const nlohmann::ordered_json& payload) {
  return "window.__ardimon_bridge_host.event(" + ascii_json(std::string(name)) + ", " +
         ascii_json(payload) + ");";
}

}  // namespace ardimon
