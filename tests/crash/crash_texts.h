// The two conversation documents the save-loop helper alternates between.
// They differ in length and in every byte position, so a reader can tell a
// whole one from a mixture of the two or from a cut-off one.
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace ardimon::crash {

inline std::string conversation_text(int which) {
  const std::size_t size = which == 0 ? (3u << 19) : (5u << 19);  // 1.5 MiB, 2.5 MiB
  const char first = which == 0 ? 'a' : 'A';
  std::string text = "[{\"id\":" + std::to_string(which) + ",\"body\":\"";
  while (text.size() + 3 < size) text += static_cast<char>(first + text.size() % 26);
  return text + "\"}]";
}

}  // namespace ardimon::crash
