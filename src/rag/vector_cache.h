// The passage vector cache, models/embed-vectors.cache: the vectors of all
// knowledge passages, stored between runs so that passages are embedded again
// only when the embedding model file, the passages or the file itself change.
//
// Layout (little-endian): "FDEC", version 3 (u32), dimension (u32), count
// (u32), fingerprint of the passage texts (u64), size of the embedding model
// file (u64), then count × dimension 32-bit floats, passage by passage.
//
// Thread contract: pure functions over bytes, plus file helpers that touch
// only the paths they are given; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rag/knowledge_index.h"

namespace ardimon {

inline constexpr std::size_t kVectorCacheHeaderBytes = 32;
inline constexpr std::uint32_t kVectorCacheMagic = 0x43454446;  // "FDEC"
// 2: the vectors of inputs framed by the model's own opening and closing
// tokens; a cache of version 1 holds other vectors and is built again.
// 3: texts cut at 128 tokens instead of 512.
inline constexpr std::uint32_t kVectorCacheVersion = 3;

using VectorList = std::vector<std::vector<float>>;

// Where the cache lives and the size of the model file it must match.
struct VectorCacheLocation {
  std::filesystem::path path;
  std::uint64_t model_file_size = 0;
  bool operator==(const VectorCacheLocation&) const = default;
};

// What a cache file must agree with to be used.
struct VectorCacheKey {
  std::uint32_t dimension = 0;
  std::uint64_t count = 0;
  std::uint64_t fingerprint = 0;
  std::uint64_t model_file_size = 0;
};

// FNV-1a over every passage text in order, each followed by the byte 0xff.
std::uint64_t passage_fingerprint(const std::vector<Passage>& passages);

// The whole file. The dimension is the first vector's length (0 without any).
std::vector<unsigned char> encode_vector_cache(const VectorList& vectors, std::uint64_t fingerprint,
                                               std::uint64_t model_file_size);

// The vectors of a file that matches `key` in every header field and in
// length; none otherwise.
std::optional<VectorList> decode_vector_cache(std::span<const unsigned char> bytes,
                                              const VectorCacheKey& key);

// Which reference the vectors are of. Each has a file of its own, so that a
// start that builds the built-in documents' vectors before the saved pack
// is put in use does not throw away the pack's (and the other way round).
enum class CachedReference { builtin, pack };

// `cache_path` (embed-vectors.cache, the built-in documents' file) for the
// built-in documents, embed-vectors-pack.cache beside it for a pack.
std::filesystem::path vector_cache_path(const std::filesystem::path& cache_path,
                                        CachedReference file);

// The cache path with its extension replaced: embed-vectors.cache.tmp.
std::filesystem::path temporary_cache_path(const std::filesystem::path& cache_path);

// The whole file, or none when it cannot be read completely.
std::optional<std::vector<unsigned char>> read_cache_file(const std::filesystem::path& path);

// Writes through the temporary file and a rename, creating missing
// directories first. Failures are ignored: the cache is only an optimisation.
void write_cache_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// The vectors of all `passages`, in their order, or none when any fails.
using PassageEmbedder = std::function<std::optional<VectorList>(std::span<const Passage> passages)>;

// The passage vectors from a matching cache file or, failing that, from
// `embed` (one call for all passages), then written to the cache when a
// location is known. None when the passages fail to embed or give another
// number of vectors, or are more than a reference may have
// (kMaxReferenceSections); nothing is written then. `dimension` 0 means no
// model: the file is not consulted.
std::optional<VectorList> load_or_build_vectors(const std::vector<Passage>& passages,
                                                const std::optional<VectorCacheLocation>& location,
                                                std::uint32_t dimension,
                                                const PassageEmbedder& embed);

}  // namespace ardimon
