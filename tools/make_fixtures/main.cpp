// make_fixtures: writes the small GGUF models the tests run on.
//
//   make_fixtures --vocab DIR --out DIR            tiny-chat, its draft tiny-draft, tiny-embed,
//                                                  the damaged files, models of the wrong
//                                                  kind and files that end llama.cpp's loader
//   make_fixtures --vocab DIR --out DIR --bench [--layers N] [--embd N]
//                                                  bench-chat.gguf only
//   make_fixtures --vocab DIR --out DIR --shape small|7b|e5
//                                                  bench-SHAPE.gguf only: a model of the
//                                                  size the tiers ship (see kFullShapes)
//
// Weights are random (fixed seed, so every build writes the same bytes); the
// vocabularies are copied from llama.cpp's vocabulary-only files, so the
// models tokenise exactly like the real model families they imitate. The
// full-size chat shapes are quantised the way llama.cpp's Q4_K_M recipe does
// it (Q4_K, with Q6_K for the output, half the value projections and half the
// feed-forward down projections). Compute cost does not depend on the values,
// so their rows are drawn at random from a pool of rows quantised once,
// which keeps writing a 7 B shape to the speed of the disk.
// Single-threaded command-line program.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace ardimon {
namespace {

namespace fs = std::filesystem;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

struct GgmlFree {
  void operator()(ggml_context* ctx) const noexcept { ggml_free(ctx); }
};
using GgmlPtr = std::unique_ptr<ggml_context, GgmlFree>;

// random_f32: random values kept in F32, for tensors llama.cpp adds to
// activations directly (the BERT token-type row), where F16 is not accepted.
enum class Fill { random, random_f32, ones, zeros };

// Collects metadata and tensors of one model file. Tensor data lives in
// buffers owned here until the file is written.
class ModelWriter {
 public:
  explicit ModelWriter(std::uint32_t seed) : rng_(seed), out_(gguf_init_empty()) {
    ggml_init_params params{ggml_tensor_overhead() * kMaxTensors, nullptr, true};
    tensors_.reset(ggml_init(params));
  }

  gguf_context* meta() { return out_.get(); }

  // Copies every "tokenizer." key of a vocabulary file.
  bool copy_vocabulary(const fs::path& vocab_file) {
    gguf_init_params params{true, nullptr};
    GgufPtr vocab(gguf_init_from_file(vocab_file.c_str(), params));
    if (!vocab) return false;
    gguf_set_kv(out_.get(), vocab.get());
    for (std::int64_t i = gguf_get_n_kv(out_.get()) - 1; i >= 0; --i) {
      std::string key = gguf_get_key(out_.get(), i);
      if (!key.starts_with("tokenizer.")) gguf_remove_key(out_.get(), key.c_str());
    }
    return true;
  }

  // Gives the vocabulary's token `from` the text `to`: the vocabulary of a
  // model family whose chat markers differ.
  void rename_token(std::string_view from, std::string_view to) {
    const std::int64_t id = gguf_find_key(out_.get(), "tokenizer.ggml.tokens");
    if (id < 0) return;
    std::vector<std::string> texts(gguf_get_arr_n(out_.get(), id));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      texts[i] = gguf_get_arr_str(out_.get(), id, i);
      if (texts[i] == from) texts[i] = to;
    }
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    gguf_set_arr_str(out_.get(), "tokenizer.ggml.tokens", pointers.data(), pointers.size());
  }

  // Gives the vocabulary's second token the first one's text: two ids for
  // one string, which llama.cpp's loader does not survive.
  void duplicate_first_token() {
    const std::int64_t id = gguf_find_key(out_.get(), "tokenizer.ggml.tokens");
    if (id < 0 || gguf_get_arr_n(out_.get(), id) < 2) return;
    std::vector<std::string> texts(gguf_get_arr_n(out_.get(), id));
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = gguf_get_arr_str(out_.get(), id, i);
    texts[1] = texts[0];
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    gguf_set_arr_str(out_.get(), "tokenizer.ggml.tokens", pointers.data(), pointers.size());
  }

  // Number of tokens in the copied vocabulary.
  std::int64_t vocabulary_size() const {
    std::int64_t id = gguf_find_key(out_.get(), "tokenizer.ggml.tokens");
    return id < 0 ? 0 : static_cast<std::int64_t>(gguf_get_arr_n(out_.get(), id));
  }

  // F16 for random matrices, F32 for norms and biases.
  void add(const std::string& name, std::int64_t ne0, std::int64_t ne1, Fill fill) {
    const bool half = fill == Fill::random;
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(tensors_.get(), type(half), ne0)
                              : ggml_new_tensor_2d(tensors_.get(), type(half), ne0, ne1);
    ggml_set_name(t, name.c_str());
    const std::int64_t count = ne0 * (ne1 == 0 ? 1 : ne1);
    std::vector<float> values(static_cast<std::size_t>(count), fill == Fill::ones ? 1.0f : 0.0f);
    if (fill == Fill::random || fill == Fill::random_f32) {
      std::normal_distribution<float> normal(0.0f, 0.08f);
      for (float& v : values) v = normal(rng_);
    }
    std::vector<std::uint8_t>& data = buffers_.emplace_back(ggml_nbytes(t));
    if (half) {
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(data.data()), count);
    } else {
      std::memcpy(data.data(), values.data(), data.size());
    }
    gguf_add_tensor(out_.get(), t);
    gguf_set_tensor_data(out_.get(), name.c_str(), data.data());
  }

  bool write(const fs::path& path) const {
    return gguf_write_to_file(out_.get(), path.c_str(), false);
  }

 private:
  static constexpr std::size_t kMaxTensors = 1024;
  static ggml_type type(bool half) { return half ? GGML_TYPE_F16 : GGML_TYPE_F32; }

  std::mt19937 rng_;
  GgufPtr out_;
  GgmlPtr tensors_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

struct ChatShape {
  std::uint32_t layers = 2;
  std::uint32_t embd = 64;
  std::uint32_t heads = 4;
  std::uint32_t ff = 128;
  std::uint32_t context = 4096;
  bool chat_markers = true;  // false: the markers' tokens are renamed
  // Hostile variants: the block count the metadata claims, when it is not
  // the number of layers written, and a vocabulary with a repeated string.
  std::optional<std::uint32_t> claimed_layers;
  bool repeated_token = false;
};

std::string blk(std::uint32_t i, const char* name) {
  return "blk." + std::to_string(i) + "." + name + ".weight";
}

std::string blk_bias(std::uint32_t i, const char* name) {
  return "blk." + std::to_string(i) + "." + name + ".bias";
}

// A llama-architecture chat model over the Qwen2 vocabulary ("<|im_start|>"
// and "<|im_end|>" are its special tokens; llama.cpp treats "<|im_end|>" as
// an end-of-generation token by its text).
bool write_chat(const fs::path& vocab_dir, const fs::path& path, const ChatShape& shape,
                std::uint32_t seed = 20240601) {
  ModelWriter w(seed);
  if (!w.copy_vocabulary(vocab_dir / "ggml-vocab-qwen2.gguf")) return false;
  if (!shape.chat_markers) {
    w.rename_token("<|im_start|>", "<|turn_start|>");
    w.rename_token("<|im_end|>", "<|turn_end|>");
  }
  if (shape.repeated_token) w.duplicate_first_token();
  gguf_context* m = w.meta();
  gguf_set_val_str(m, "general.architecture", "llama");
  gguf_set_val_str(m, "general.name", "tiny chat fixture");
  gguf_set_val_u32(m, "general.file_type", 1);
  gguf_set_val_u32(m, "llama.context_length", shape.context);
  gguf_set_val_u32(m, "llama.embedding_length", shape.embd);
  gguf_set_val_u32(m, "llama.block_count", shape.claimed_layers.value_or(shape.layers));
  gguf_set_val_u32(m, "llama.feed_forward_length", shape.ff);
  gguf_set_val_u32(m, "llama.attention.head_count", shape.heads);
  gguf_set_val_u32(m, "llama.attention.head_count_kv", shape.heads);
  gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_f32(m, "llama.rope.freq_base", 10000.0f);

  const std::int64_t e = shape.embd;
  const std::int64_t f = shape.ff;
  w.add("token_embd.weight", e, w.vocabulary_size(), Fill::random);
  w.add("output_norm.weight", e, 0, Fill::ones);
  for (std::uint32_t i = 0; i < shape.layers; ++i) {
    w.add(blk(i, "attn_norm"), e, 0, Fill::ones);
    w.add(blk(i, "attn_q"), e, e, Fill::random);
    w.add(blk(i, "attn_k"), e, e, Fill::random);
    w.add(blk(i, "attn_v"), e, e, Fill::random);
    w.add(blk(i, "attn_output"), e, e, Fill::random);
    w.add(blk(i, "ffn_norm"), e, 0, Fill::ones);
    w.add(blk(i, "ffn_gate"), e, f, Fill::random);
    w.add(blk(i, "ffn_down"), f, e, Fill::random);
    w.add(blk(i, "ffn_up"), e, f, Fill::random);
  }
  return w.write(path);
}

// ---- full-size shapes ---------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A model file too large to hold in memory: tensors are declared first, then
// the metadata is written and the data streamed tensor by tensor.
class StreamedModelWriter {
 public:
  explicit StreamedModelWriter(std::uint32_t seed) : rng_(seed), out_(gguf_init_empty()) {
    ggml_init_params params{ggml_tensor_overhead() * kMaxTensors, nullptr, true};
    tensors_.reset(ggml_init(params));
  }

  gguf_context* meta() { return out_.get(); }

  bool copy_vocabulary(const fs::path& vocab_file) {
    gguf_init_params params{true, nullptr};
    GgufPtr vocab(gguf_init_from_file(vocab_file.c_str(), params));
    if (!vocab) return false;
    gguf_set_kv(out_.get(), vocab.get());
    for (std::int64_t i = gguf_get_n_kv(out_.get()) - 1; i >= 0; --i) {
      std::string key = gguf_get_key(out_.get(), i);
      if (!key.starts_with("tokenizer.")) gguf_remove_key(out_.get(), key.c_str());
    }
    return true;
  }

  std::int64_t vocabulary_size() const {
    std::int64_t id = gguf_find_key(out_.get(), "tokenizer.ggml.tokens");
    return id < 0 ? 0 : static_cast<std::int64_t>(gguf_get_arr_n(out_.get(), id));
  }

  // A matrix of ne1 rows of ne0 values (a vector when ne1 is 0). Random
  // matrices are scaled by 1/sqrt(ne0) so activations stay finite however
  // wide the model is.
  void add(const std::string& name, std::int64_t ne0, std::int64_t ne1, ggml_type type, Fill fill) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(tensors_.get(), type, ne0)
                              : ggml_new_tensor_2d(tensors_.get(), type, ne0, ne1);
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(out_.get(), t);
    planned_.push_back({t, fill});
  }

  // Random matrices in F16, everything else in F32, as the tiny writer does.
  void add(const std::string& name, std::int64_t ne0, std::int64_t ne1, Fill fill) {
    add(name, ne0, ne1, fill == Fill::random ? GGML_TYPE_F16 : GGML_TYPE_F32, fill);
  }

  bool write(const fs::path& path) {
    const fs::path partial = path.string() + ".part";
    {
      FilePtr file(std::fopen(partial.c_str(), "wb"));
      if (!file) return false;
      std::vector<std::uint8_t> meta(gguf_get_meta_size(out_.get()));
      gguf_get_meta_data(out_.get(), meta.data());
      if (std::fwrite(meta.data(), 1, meta.size(), file.get()) != meta.size()) return false;
      for (const Planned& p : planned_) {
        if (!write_tensor(file.get(), p)) return false;
      }
      if (std::fflush(file.get()) != 0) return false;
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    return !ec;
  }

 private:
  static constexpr std::size_t kMaxTensors = 1024;
  static constexpr std::int64_t kPoolRows = 64;
  static constexpr std::size_t kChunkBytes = 8u << 20;

  struct Planned {
    ggml_tensor* tensor;
    Fill fill;
  };

  std::vector<float> values(std::int64_t count, std::int64_t row, Fill fill) {
    std::vector<float> v(static_cast<std::size_t>(count), fill == Fill::ones ? 1.0f : 0.0f);
    if (fill != Fill::random && fill != Fill::random_f32) return v;
    std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(row)));
    for (float& x : v) x = normal(rng_);
    return v;
  }

  // kPoolRows random rows of `row` values, encoded as `type`.
  const std::vector<std::uint8_t>& pool(ggml_type type, std::int64_t row) {
    const std::int64_t key = row * GGML_TYPE_COUNT + type;
    auto found = pools_.find(key);
    if (found != pools_.end()) return found->second;
    std::vector<float> src = values(kPoolRows * row, row, Fill::random);
    std::vector<std::uint8_t> encoded(ggml_row_size(type, row) * kPoolRows);
    if (type == GGML_TYPE_F32) {
      std::memcpy(encoded.data(), src.data(), encoded.size());
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(src.data(), reinterpret_cast<ggml_fp16_t*>(encoded.data()),
                            static_cast<std::int64_t>(src.size()));
    } else {
      ggml_quantize_chunk(type, src.data(), encoded.data(), 0, kPoolRows, row, nullptr);
    }
    return pools_.emplace(key, std::move(encoded)).first->second;
  }

  bool write_tensor(std::FILE* file, const Planned& p) {
    const ggml_tensor* t = p.tensor;
    const std::int64_t row = t->ne[0];
    const std::int64_t rows = ggml_nrows(t);
    const std::size_t row_bytes = ggml_row_size(t->type, row);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunkBytes + row_bytes);
    auto flush = [&] {
      const bool ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
      chunk.clear();
      return ok;
    };
    if (p.fill == Fill::random) {
      const std::vector<std::uint8_t>& rows_pool = pool(t->type, row);
      std::uniform_int_distribution<std::int64_t> pick(0, kPoolRows - 1);
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* from = rows_pool.data() + pick(rng_) * row_bytes;
        chunk.insert(chunk.end(), from, from + row_bytes);
        if (chunk.size() >= kChunkBytes && !flush()) return false;
      }
    } else {
      // Norms and biases: F32 vectors, small enough to make whole.
      std::vector<float> v = values(row * rows, row, p.fill);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
      chunk.assign(bytes, bytes + v.size() * sizeof(float));
    }
    const std::size_t padding = GGML_PAD(ggml_nbytes(t), GGUF_DEFAULT_ALIGNMENT) - ggml_nbytes(t);
    chunk.insert(chunk.end(), padding, 0);
    return flush();
  }

  std::mt19937 rng_;
  GgufPtr out_;
  GgmlPtr tensors_;
  std::vector<Planned> planned_;
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> pools_;
};

struct FullChatShape {
  std::uint32_t layers, embd, heads, kv_heads, ff;
  bool tied_output;  // the output projection shares the token embedding
};

// llama.cpp's choice of the layers that get more bits in Q4_K_M.
bool more_bits(std::uint32_t layer, std::uint32_t layers) {
  return layer < layers / 8 || layer >= 7 * layers / 8 || (layer - layers / 8) % 3 == 2;
}

// A Qwen2-architecture chat model (biased q/k/v projections, grouped-query
// attention) over the Qwen2 vocabulary, in the Q4_K_M mix of types.
bool write_full_chat(const fs::path& vocab_dir, const fs::path& path, const FullChatShape& shape) {
  StreamedModelWriter w(20240603);
  if (!w.copy_vocabulary(vocab_dir / "ggml-vocab-qwen2.gguf")) return false;
  gguf_context* m = w.meta();
  gguf_set_val_str(m, "general.architecture", "qwen2");
  gguf_set_val_str(m, "general.name", "full-size chat benchmark shape");
  gguf_set_val_u32(m, "general.file_type", 15);  // LLAMA_FTYPE_MOSTLY_Q4_K_M
  gguf_set_val_u32(m, "qwen2.context_length", 32768);
  gguf_set_val_u32(m, "qwen2.embedding_length", shape.embd);
  gguf_set_val_u32(m, "qwen2.block_count", shape.layers);
  gguf_set_val_u32(m, "qwen2.feed_forward_length", shape.ff);
  gguf_set_val_u32(m, "qwen2.attention.head_count", shape.heads);
  gguf_set_val_u32(m, "qwen2.attention.head_count_kv", shape.kv_heads);
  gguf_set_val_f32(m, "qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_f32(m, "qwen2.rope.freq_base", 1000000.0f);

  const std::int64_t e = shape.embd;
  const std::int64_t kv = e / shape.heads * shape.kv_heads;
  const std::int64_t f = shape.ff;
  const std::int64_t vocab = w.vocabulary_size();
  // With a tied output the embedding is the output projection, and gets its
  // type.
  w.add("token_embd.weight", e, vocab, shape.tied_output ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K,
        Fill::random);
  w.add("output_norm.weight", e, 0, GGML_TYPE_F32, Fill::ones);
  if (!shape.tied_output) w.add("output.weight", e, vocab, GGML_TYPE_Q6_K, Fill::random);
  for (std::uint32_t i = 0; i < shape.layers; ++i) {
    const ggml_type wider = more_bits(i, shape.layers) ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K;
    w.add(blk(i, "attn_norm"), e, 0, GGML_TYPE_F32, Fill::ones);
    w.add(blk(i, "attn_q"), e, e, GGML_TYPE_Q4_K, Fill::random);
    w.add(blk_bias(i, "attn_q"), e, 0, GGML_TYPE_F32, Fill::random_f32);
    w.add(blk(i, "attn_k"), e, kv, GGML_TYPE_Q4_K, Fill::random);
    w.add(blk_bias(i, "attn_k"), kv, 0, GGML_TYPE_F32, Fill::random_f32);
    w.add(blk(i, "attn_v"), e, kv, wider, Fill::random);
    w.add(blk_bias(i, "attn_v"), kv, 0, GGML_TYPE_F32, Fill::random_f32);
    w.add(blk(i, "attn_output"), e, e, GGML_TYPE_Q4_K, Fill::random);
    w.add(blk(i, "ffn_norm"), e, 0, GGML_TYPE_F32, Fill::ones);
    w.add(blk(i, "ffn_gate"), e, f, GGML_TYPE_Q4_K, Fill::random);
    w.add(blk(i, "ffn_down"), f, e, wider, Fill::random);
    w.add(blk(i, "ffn_up"), e, f, GGML_TYPE_Q4_K, Fill::random);
  }
  return w.write(path);
}

// The shape of a BERT embedding model.
struct BertShape {
  std::uint32_t layers, embd, heads, ff, context;
};

// A BERT-architecture embedding model of `shape` with mean pooling over the
// BGE vocabulary (the one BERT vocabulary llama.cpp ships); matrices in F16.
template <typename Writer>
bool write_bert(Writer& w, const fs::path& vocab_dir, const fs::path& path, const BertShape& shape,
                const char* name, bool pooled = true,
                const char* vocabulary = "ggml-vocab-bert-bge.gguf") {
  if (!w.copy_vocabulary(vocab_dir / vocabulary)) return false;
  gguf_context* m = w.meta();
  gguf_set_val_str(m, "general.architecture", "bert");
  gguf_set_val_str(m, "general.name", name);
  gguf_set_val_u32(m, "general.file_type", 1);
  gguf_set_val_u32(m, "bert.context_length", shape.context);
  gguf_set_val_u32(m, "bert.embedding_length", shape.embd);
  gguf_set_val_u32(m, "bert.block_count", shape.layers);
  gguf_set_val_u32(m, "bert.feed_forward_length", shape.ff);
  gguf_set_val_u32(m, "bert.attention.head_count", shape.heads);
  gguf_set_val_f32(m, "bert.attention.layer_norm_epsilon", 1e-12f);
  gguf_set_val_bool(m, "bert.attention.causal", false);
  if (pooled) gguf_set_val_u32(m, "bert.pooling_type", 1);  // mean

  std::int64_t type_count_id = gguf_find_key(m, "tokenizer.ggml.token_type_count");
  const std::int64_t types = type_count_id < 0 ? 2 : gguf_get_val_u32(m, type_count_id);
  if (type_count_id < 0) gguf_set_val_u32(m, "tokenizer.ggml.token_type_count", 2);

  const std::int64_t e = shape.embd;
  const std::int64_t f = shape.ff;
  w.add("token_embd.weight", e, w.vocabulary_size(), Fill::random);
  w.add("token_types.weight", e, types, Fill::random_f32);
  w.add("position_embd.weight", e, shape.context, Fill::random);
  w.add("token_embd_norm.weight", e, 0, Fill::ones);
  w.add("token_embd_norm.bias", e, 0, Fill::zeros);
  for (std::uint32_t i = 0; i < shape.layers; ++i) {
    for (const char* matrix : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      w.add(blk(i, matrix), e, e, Fill::random);
      w.add(blk_bias(i, matrix), e, 0, Fill::zeros);
    }
    w.add(blk(i, "attn_output_norm"), e, 0, Fill::ones);
    w.add(blk_bias(i, "attn_output_norm"), e, 0, Fill::zeros);
    w.add(blk(i, "ffn_up"), e, f, Fill::random);
    w.add(blk_bias(i, "ffn_up"), f, 0, Fill::zeros);
    w.add(blk(i, "ffn_down"), f, e, Fill::random);
    w.add(blk_bias(i, "ffn_down"), e, 0, Fill::zeros);
    w.add(blk(i, "layer_output_norm"), e, 0, Fill::ones);
    w.add(blk_bias(i, "layer_output_norm"), e, 0, Fill::zeros);
  }
  return w.write(path);
}

// The embedding fixture of the tests: two narrow layers.
bool write_embed(const fs::path& vocab_dir, const fs::path& path) {
  ModelWriter w(20240602);
  return write_bert(w, vocab_dir, path, {2, 64, 4, 128, 512}, "tiny embedding fixture");
}

// An encoder without a pooling over the chat model's vocabulary: it has the
// chat markers and decodes one token, but takes no prompt longer than one
// batch, so it is neither a chat nor an embedding model.
bool write_encoder_only(const fs::path& vocab_dir, const fs::path& path) {
  ModelWriter w(20240603);
  return write_bert(w, vocab_dir, path, {2, 64, 4, 128, 512}, "tiny encoder fixture", false,
                    "ggml-vocab-qwen2.gguf");
}

// An embedding model of multilingual-e5-small's shape.
bool write_full_embed(const fs::path& vocab_dir, const fs::path& path) {
  StreamedModelWriter w(20240604);
  return write_bert(w, vocab_dir, path, {12, 384, 12, 1536, 512},
                    "full-size embedding benchmark shape");
}

// The shapes the tiers ship: small (about 1.5 B parameters) and 7b chat
// models, and the embedding model.
bool write_full_shape(const fs::path& vocab_dir, const fs::path& out_dir, std::string_view shape) {
  const fs::path path = out_dir / ("bench-" + std::string(shape) + ".gguf");
  if (shape == "small") return write_full_chat(vocab_dir, path, {28, 1536, 12, 2, 8960, true});
  if (shape == "7b") return write_full_chat(vocab_dir, path, {28, 3584, 28, 4, 18944, false});
  if (shape == "e5") return write_full_embed(vocab_dir, path);
  return false;
}

bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file cut off inside its tensor data, and one whose magic is wrong.
bool write_damaged(const fs::path& chat, const fs::path& out_dir) {
  std::ifstream in(chat, std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (whole.size() < 16) return false;
  std::string bad = whole.substr(0, 4096);
  bad.replace(0, 4, "GGUX");
  return write_bytes(out_dir / "truncated.gguf",
                     std::string_view(whole).substr(0, whole.size() / 2)) &&
         write_bytes(out_dir / "bad-magic.gguf", bad);
}

// Well-formed files that end the process loading them (llama.cpp asserts):
// a repeated token string, and block counts of 0 and 1,000,000 over a
// model's two written layers.
bool write_hostile(const fs::path& vocab_dir, const fs::path& out_dir) {
  ChatShape repeated;
  repeated.repeated_token = true;
  ChatShape no_layers;
  no_layers.claimed_layers = 0;
  ChatShape million_layers;
  million_layers.claimed_layers = 1000000;
  return write_chat(vocab_dir, out_dir / "repeated-token.gguf", repeated) &&
         write_chat(vocab_dir, out_dir / "zero-blocks.gguf", no_layers) &&
         write_chat(vocab_dir, out_dir / "million-blocks.gguf", million_layers);
}

struct Options {
  fs::path vocab_dir;
  fs::path out_dir;
  bool bench = false;
  std::string full_shape;  // "small", "7b" or "e5"; empty: none
  ChatShape bench_shape{8, 512, 8, 1408, 4096};
};

std::optional<std::uint32_t> parse_count(const char* text) {
  try {
    unsigned long value = std::stoul(text);
    if (value == 0 || value > 65536) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--bench") {
      o.bench = true;
    } else if (arg == "--shape" && has_value) {
      o.full_shape = argv[++i];
      if (o.full_shape != "small" && o.full_shape != "7b" && o.full_shape != "e5") {
        return std::nullopt;
      }
    } else if (arg == "--vocab" && has_value) {
      o.vocab_dir = argv[++i];
    } else if (arg == "--out" && has_value) {
      o.out_dir = argv[++i];
    } else if ((arg == "--layers" || arg == "--embd") && has_value) {
      auto value = parse_count(argv[++i]);
      if (!value) return std::nullopt;
      (arg == "--layers" ? o.bench_shape.layers : o.bench_shape.embd) = *value;
    } else {
      return std::nullopt;
    }
  }
  if (o.vocab_dir.empty() || o.out_dir.empty()) return std::nullopt;
  if (o.bench_shape.embd % o.bench_shape.heads != 0) return std::nullopt;
  o.bench_shape.ff = o.bench_shape.embd * 11 / 4;
  return o;
}

int run(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (ec) {
    std::cerr << "make_fixtures: cannot create " << o.out_dir << ": " << ec.message() << "\n";
    return 1;
  }
  if (!o.full_shape.empty()) return write_full_shape(o.vocab_dir, o.out_dir, o.full_shape) ? 0 : 1;
  if (o.bench) return write_chat(o.vocab_dir, o.out_dir / "bench-chat.gguf", o.bench_shape) ? 0 : 1;
  const fs::path chat = o.out_dir / "tiny-chat.gguf";
  if (!write_chat(o.vocab_dir, chat, ChatShape{})) return 1;
  // A draft for tiny-chat: its vocabulary, one layer, other weights.
  if (!write_chat(o.vocab_dir, o.out_dir / "tiny-draft.gguf", ChatShape{1, 64, 4, 128, 4096},
                  20240606)) {
    return 1;
  }
  if (!write_embed(o.vocab_dir, o.out_dir / "tiny-embed.gguf")) return 1;
  if (!write_encoder_only(o.vocab_dir, o.out_dir / "encoder-only.gguf")) return 1;
  ChatShape unmarked;
  unmarked.chat_markers = false;
  if (!write_chat(o.vocab_dir, o.out_dir / "no-chat-markers.gguf", unmarked)) return 1;
  if (!write_hostile(o.vocab_dir, o.out_dir)) return 1;
  return write_damaged(chat, o.out_dir) ? 0 : 1;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  auto options = ardimon::parse(argc, argv);
  if (!options) {
    std::cerr << "usage: make_fixtures --vocab DIR --out DIR [--bench [--layers N] [--embd N] | "
                 "--shape small|7b|e5]\n";
    return 2;
  }
  int status = ardimon::run(*options);
  if (status != 0) std::cerr << "make_fixtures: writing the models failed\n";
  return status;
}
