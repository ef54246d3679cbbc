// The two conversation documents the save-loop helper alternates between.
// They differ in length and in every byte position, so a reader can tell a
// whole one from a mixture of the two or from a cut-off one. Likewise the two
// model files and markers the install-loop helper alternates between.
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

struct ModelPair {
  std::string bytes;  // the model file
  std::string file;   // the marker's "file"
  std::string hash;   // the marker's "hash"
};

inline ModelPair model_pair(int which) {
  const std::size_t size = which == 0 ? (1u << 20) : (3u << 19);  // 1 MiB, 1.5 MiB
  std::string bytes = "GGUF";
  while (bytes.size() < size)
    bytes += static_cast<char>((which == 0 ? 'a' : 'A') + bytes.size() % 26);
  return {std::move(bytes), which == 0 ? "first.gguf" : "second.gguf",
          which == 0 ? "hash-of-first" : "hash-of-second"};
}

}  // namespace ardimon::crash
