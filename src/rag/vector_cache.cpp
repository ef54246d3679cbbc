#include "rag/vector_cache.h"

#include <bit>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/data_folders.h"
#include "rag/knowledge_bounds.h"

namespace ardimon {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

template <typename T>
void put_le(std::vector<unsigned char>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
}

template <typename T>
T get_le(std::span<const unsigned char> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// 32 + 4 × dimension × count, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> expected_length(std::uint64_t dimension, std::uint64_t count) {
  const std::uint64_t floats = dimension * count;
  if (dimension != 0 && floats / dimension != count) return std::nullopt;
  if (floats > (UINT64_MAX - kVectorCacheHeaderBytes) / 4) return std::nullopt;
  return kVectorCacheHeaderBytes + 4 * floats;
}

bool header_matches(std::span<const unsigned char> bytes, const VectorCacheKey& key) {
  if (bytes.size() < kVectorCacheHeaderBytes) return false;
  if (get_le<std::uint32_t>(bytes, 0) != kVectorCacheMagic) return false;
  if (get_le<std::uint32_t>(bytes, 4) != kVectorCacheVersion) return false;
  if (get_le<std::uint32_t>(bytes, 8) != key.dimension) return false;
  if (get_le<std::uint32_t>(bytes, 12) != key.count) return false;
  if (get_le<std::uint64_t>(bytes, 16) != key.fingerprint) return false;
  if (get_le<std::uint64_t>(bytes, 24) != key.model_file_size) return false;
  return expected_length(key.dimension, key.count) == bytes.size();
}

}  // namespace

std::uint64_t passage_fingerprint(const std::vector<Passage>& passages) {
  std::uint64_t h = kFnvOffset;
  for (const Passage& passage : passages) {
    for (unsigned char b : passage.text) h = (h ^ b) * kFnvPrime;
    h = (h ^ 0xffU) * kFnvPrime;
  }
  return h;
}

std::vector<unsigned char> encode_vector_cache(const VectorList& vectors, std::uint64_t fingerprint,
                                               std::uint64_t model_file_size) {
  const std::size_t dimension = vectors.empty() ? 0 : vectors.front().size();
  std::vector<unsigned char> out;
  out.reserve(kVectorCacheHeaderBytes + 4 * dimension * vectors.size());
  put_le(out, kVectorCacheMagic);
  put_le(out, kVectorCacheVersion);
  put_le(out, static_cast<std::uint32_t>(dimension));
  put_le(out, static_cast<std::uint32_t>(vectors.size()));
  put_le(out, fingerprint);
  put_le(out, model_file_size);
  for (const auto& vector : vectors) {
    for (float component : vector) put_le(out, std::bit_cast<std::uint32_t>(component));
  }
  return out;
}

std::optional<VectorList> decode_vector_cache(std::span<const unsigned char> bytes,
                                              const VectorCacheKey& key) {
  if (!header_matches(bytes, key)) return std::nullopt;
  VectorList vectors(key.count, std::vector<float>(key.dimension));
  std::size_t offset = kVectorCacheHeaderBytes;
  for (auto& vector : vectors) {
    for (float& component : vector) {
      component = std::bit_cast<float>(get_le<std::uint32_t>(bytes, offset));
      offset += 4;
    }
  }
  return vectors;
}

std::filesystem::path vector_cache_path(const std::filesystem::path& cache_path,
                                        CachedReference file) {
  if (file == CachedReference::builtin) return cache_path;
  std::filesystem::path path = cache_path;
  return path.replace_filename(cache_path.stem().string() + "-pack" +
                               cache_path.extension().string());
}

std::filesystem::path temporary_cache_path(const std::filesystem::path& cache_path) {
  return std::filesystem::path(cache_path).replace_extension("cache.tmp");
}

std::optional<std::vector<unsigned char>> read_cache_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void write_cache_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  if (!create_data_folder(path.parent_path())) return;
  std::error_code ignored;
  const std::filesystem::path temporary = temporary_cache_path(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return;
  }
  std::filesystem::rename(temporary, path, ignored);
}

std::optional<VectorList> load_or_build_vectors(const std::vector<Passage>& passages,
                                                const std::optional<VectorCacheLocation>& location,
                                                std::uint32_t dimension,
                                                const PassageEmbedder& embed) {
  // More than any reference may have: a build would take the embedding
  // model for many minutes.
  if (passages.size() > kMaxReferenceSections) return std::nullopt;
  const std::uint64_t fingerprint = passage_fingerprint(passages);
  if (location && dimension != 0) {
    const VectorCacheKey key{dimension, passages.size(), fingerprint, location->model_file_size};
    if (auto bytes = read_cache_file(location->path)) {
      if (auto vectors = decode_vector_cache(*bytes, key)) return vectors;
    }
  }
  auto vectors = embed(passages);
  if (!vectors || vectors->size() != passages.size()) return std::nullopt;
  if (location) {
    write_cache_file(location->path,
                     encode_vector_cache(*vectors, fingerprint, location->model_file_size));
  }
  return vectors;
}

}  // namespace ardimon
