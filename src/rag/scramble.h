// The keyed, length-preserving byte transformation that keeps the built-in
// texts from sitting in the program as plain text. The build-time generator
// applies it to every text; unscramble_text applies it again to read a text
// back. It is its own inverse (XOR with a keystream), so one function serves
// both directions.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ardimon {

// The key material shipped inside the program.
inline constexpr std::uint64_t kBuiltinTextKey = 0x6a7264696d6f6e21ULL;

constexpr std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// XORs every byte with the keystream byte for its position: eight bytes per
// splitmix64 word of (key mixed with the 8-byte block number).
constexpr void scramble_in_place(std::span<unsigned char> bytes,
                                 std::uint64_t key = kBuiltinTextKey) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 8 == 0) word = splitmix64(key ^ splitmix64(i / 8));
    bytes[i] ^= static_cast<unsigned char>(word >> (8 * (i % 8)));
  }
}

}  // namespace ardimon
