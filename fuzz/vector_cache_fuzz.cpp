// Validation of the passage vector cache over any file bytes. The expected
// key is taken either from the file's own header (so that well-formed files
// get through to the vectors) or from the input, as a running program would
// hold one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rag/vector_cache.h"

namespace {

using ardimon::VectorCacheKey;

constexpr std::uint32_t kLargestDimension = 1u << 16;

template <typename T>
T read_le(std::span<const unsigned char> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T) && offset + i < bytes.size(); ++i) {
    value |= static_cast<T>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

VectorCacheKey key_from_header(std::span<const unsigned char> file) {
  return VectorCacheKey{read_le<std::uint32_t>(file, 8), read_le<std::uint32_t>(file, 12),
                        read_le<std::uint64_t>(file, 16), read_le<std::uint64_t>(file, 24)};
}

void check_accepted(std::span<const unsigned char> file, const VectorCacheKey& key,
                    const ardimon::VectorList& vectors) {
  FUZZ_CHECK(file.size() == ardimon::kVectorCacheHeaderBytes + 4ull * key.dimension * key.count);
  FUZZ_CHECK(vectors.size() == key.count);
  for (const auto& vector : vectors) FUZZ_CHECK(vector.size() == key.dimension);
  // What was read writes back to the same bytes.
  if (vectors.empty()) return;
  auto again = ardimon::encode_vector_cache(vectors, key.fingerprint, key.model_file_size);
  FUZZ_CHECK(again.size() == file.size());
  FUZZ_CHECK(std::memcmp(again.data(), file.data(), file.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const unsigned char> file(data + 1, size - 1);
  // The first byte picks where the key comes from; an odd one asks for the
  // header's own key, an even one for the key the following 24 bytes hold.
  VectorCacheKey key = key_from_header(file);
  if ((data[0] & 1) == 0) {
    key = VectorCacheKey{read_le<std::uint32_t>(file, 0), read_le<std::uint32_t>(file, 4),
                         read_le<std::uint64_t>(file, 8), read_le<std::uint64_t>(file, 16)};
  }
  // The dimension comes from a loaded model, never from the file: it is not
  // 0 (the file is not consulted then) and no model has millions of them.
  if (key.dimension == 0 || key.dimension > kLargestDimension) return 0;
  auto vectors = ardimon::decode_vector_cache(file, key);
  if (vectors) check_accepted(file, key, *vectors);
  return 0;
}
