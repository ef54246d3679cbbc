// ChatMessage: one conversation turn as the interface sends it.
//
// Thread contract: a plain value.
#pragma once

#include <string>

namespace ardimon {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace ardimon
