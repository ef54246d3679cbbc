#include "inference/model_file_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <gguf.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "inference/runtime.h"

namespace ardimon {
namespace {

constexpr std::string_view kGgufMagic = "GGUF";
// Magic, version (u32), tensor count (i64), key count (i64).
constexpr std::size_t kGgufPrefixBytes = 24;
// A trial needs only a few positions.
constexpr std::uint32_t kTrialContext = 64;

std::unexpected<ModelFileProblem> problem(ModelFileFault fault, std::string detail) {
  return std::unexpected(ModelFileProblem{fault, std::move(detail)});
}

struct GgufCounts {
  std::int64_t tensors = 0;
  std::int64_t keys = 0;
};

// The counts from the file's first bytes, before anything reads the rest.
std::expected<GgufCounts, ModelFileProblem> read_counts(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return problem(ModelFileFault::not_gguf, "open: " + os_error_text(errno));
  char prefix[kGgufPrefixBytes];
  std::size_t got = 0;
  while (got < sizeof prefix) {
    ssize_t n = ::pread(fd.get(), prefix + got, sizeof prefix - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return problem(ModelFileFault::not_gguf, "read: " + os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kGgufMagic.size() || std::string_view(prefix, kGgufMagic.size()) != kGgufMagic) {
    return problem(ModelFileFault::not_gguf, "no GGUF signature");
  }
  if (got < sizeof prefix) {
    return problem(ModelFileFault::damaged,
                   "the header ends after " + std::to_string(got) + " bytes");
  }
  GgufCounts counts;
  std::memcpy(&counts.tensors, prefix + 8, sizeof counts.tensors);
  std::memcpy(&counts.keys, prefix + 16, sizeof counts.keys);
  if (counts.tensors < 0 || counts.tensors > kMostGgufTensors) {
    return problem(ModelFileFault::damaged,
                   "the header announces " + std::to_string(counts.tensors) + " tensors");
  }
  if (counts.keys < 0 || counts.keys > kMostGgufKeys) {
    return problem(ModelFileFault::damaged,
                   "the header announces " + std::to_string(counts.keys) + " keys");
  }
  return counts;
}

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

std::optional<std::string> string_value(const gguf_context* gguf, const std::string& key) {
  const std::int64_t id = gguf_find_key(gguf, key.c_str());
  if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(gguf, id));
}

// A pooling type stored in any integer type; 0 (none) when absent.
std::int64_t pooling_type(const gguf_context* gguf, const std::string& architecture) {
  const std::int64_t id = gguf_find_key(gguf, (architecture + ".pooling_type").c_str());
  if (id < 0) return 0;
  switch (gguf_get_kv_type(gguf, id)) {
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(gguf, id);
    case GGUF_TYPE_INT32:
      return gguf_get_val_i32(gguf, id);
    default:
      return 0;
  }
}

// The end of the last tensor's data, from the start of the file.
std::uint64_t tensor_data_end(const gguf_context* gguf) {
  std::uint64_t end = gguf_get_data_offset(gguf);
  const std::uint64_t base = end;
  for (std::int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
    end = std::max<std::uint64_t>(
        end, base + gguf_get_tensor_offset(gguf, i) + gguf_get_tensor_size(gguf, i));
  }
  return end;
}

bool finite(const float* values, std::int64_t count) {
  return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

std::expected<void, ModelFileProblem> check_vocabulary(llama_model* model) {
  if (llama_vocab_n_tokens(llama_model_get_vocab(model)) <= 0) {
    return problem(ModelFileFault::not_chat_model, "the model has no vocabulary");
  }
  return {};
}

std::expected<llama_token, ModelFileProblem> marker_token(llama_model* model, const char* marker) {
  auto tokens = tokenize(model, marker, Markers::as_tokens);
  if (!tokens || tokens->size() != 1) {
    return problem(ModelFileFault::not_chat_model,
                   std::string("the vocabulary has no token ") + marker);
  }
  return tokens->front();
}

}  // namespace

std::expected<GgufSummary, ModelFileProblem> read_gguf_summary(const std::filesystem::path& path) {
  auto counts = read_counts(path);
  if (!counts) return std::unexpected(counts.error());
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return problem(ModelFileFault::not_gguf, "stat: " + os_error_text(ec));
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_from_file(path.c_str(), params));
  if (!gguf) return problem(ModelFileFault::damaged, "the GGUF header cannot be read");
  GgufSummary summary;
  summary.file_size = size;
  auto architecture = string_value(gguf.get(), "general.architecture");
  if (!architecture) return problem(ModelFileFault::not_gguf, "no general.architecture key");
  summary.architecture = *architecture;
  summary.has_vocabulary = gguf_find_key(gguf.get(), "tokenizer.ggml.tokens") >= 0;
  summary.pools_output = pooling_type(gguf.get(), summary.architecture) > 0;
  if (const std::uint64_t end = tensor_data_end(gguf.get()); end > size) {
    return problem(ModelFileFault::damaged, "tensor data ends at byte " + std::to_string(end) +
                                                " of a file of " + std::to_string(size));
  }
  return summary;
}

std::expected<void, ModelFileProblem> check_chat_model(llama_model* model) {
  if (auto vocabulary = check_vocabulary(model); !vocabulary) return vocabulary;
  if (llama_model_has_encoder(model) || !llama_model_has_decoder(model)) {
    return problem(ModelFileFault::not_chat_model, "the model is not a plain decoder");
  }
  auto opening = marker_token(model, kChatMarkers[0]);
  if (!opening) return std::unexpected(opening.error());
  auto closing = marker_token(model, kChatMarkers[1]);
  if (!closing) return std::unexpected(closing.error());
  if (!is_end_of_generation(model, *closing)) {
    return problem(ModelFileFault::not_chat_model, "<|im_end|> does not end a generation");
  }
  auto ctx = new_context(model, kTrialContext);
  if (!ctx) return problem(ModelFileFault::not_chat_model, "context: " + ctx.error());
  if (llama_pooling_type(ctx->get()) != LLAMA_POOLING_TYPE_NONE) {
    return problem(ModelFileFault::embedding_model, "the model pools its output");
  }
  // A model without a memory of earlier tokens (an encoder such as BERT)
  // takes a whole prompt in one batch and aborts on a longer one.
  if (!llama_get_memory(ctx->get())) {
    return problem(ModelFileFault::not_chat_model, "the model keeps no memory of earlier tokens");
  }
  TokenBatch batch = batch_new(1);
  if (auto added = batch_add(batch, *opening, 0, true); !added) {
    return problem(ModelFileFault::not_chat_model, added.error());
  }
  if (auto decoded = decode(*ctx, batch); !decoded) {
    return problem(ModelFileFault::not_chat_model, "trial decode: " + decoded.error());
  }
  const float* logits = llama_get_logits_ith(ctx->get(), -1);
  const std::int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  if (!logits || !finite(logits, n_vocab)) {
    return problem(ModelFileFault::not_chat_model, "trial decode gave no finite logits");
  }
  return {};
}

std::expected<void, ModelFileProblem> check_embedding_model(llama_model* model) {
  if (llama_vocab_n_tokens(llama_model_get_vocab(model)) <= 0) {
    return problem(ModelFileFault::not_embedding_model, "the model has no vocabulary");
  }
  if (llama_model_has_encoder(model) && llama_model_has_decoder(model)) {
    return problem(ModelFileFault::not_embedding_model, "an encoder-decoder model");
  }
  auto ctx = new_embedding_context(model, kTrialContext);
  if (!ctx) return problem(ModelFileFault::not_embedding_model, "context: " + ctx.error());
  TokenBatch batch = batch_new(1);
  if (auto added = batch_add(batch, 0, 0, true); !added) {
    return problem(ModelFileFault::not_embedding_model, added.error());
  }
  if (auto decoded = decode(*ctx, batch); !decoded) {
    return problem(ModelFileFault::not_embedding_model, "trial embedding: " + decoded.error());
  }
  const float* vector = llama_get_embeddings_seq(ctx->get(), 0);
  if (!vector || !finite(vector, llama_model_n_embd(model))) {
    return problem(ModelFileFault::not_embedding_model, "trial embedding gave no finite vector");
  }
  return {};
}

}  // namespace ardimon
