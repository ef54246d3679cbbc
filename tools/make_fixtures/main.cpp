// make_fixtures: writes the small GGUF models the tests run on.
//
//   make_fixtures --vocab DIR --out DIR            tiny-chat, tiny-embed and the damaged files
//   make_fixtures --vocab DIR --out DIR --bench [--layers N] [--embd N]
//                                                  bench-chat.gguf only
//
// Weights are random (fixed seed, so every build writes the same bytes); the
// vocabularies are copied from llama.cpp's vocabulary-only files, so the
// models tokenise exactly like the real model families they imitate.
// Single-threaded command-line program.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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
bool write_chat(const fs::path& vocab_dir, const fs::path& path, const ChatShape& shape) {
  ModelWriter w(20240601);
  if (!w.copy_vocabulary(vocab_dir / "ggml-vocab-qwen2.gguf")) return false;
  gguf_context* m = w.meta();
  gguf_set_val_str(m, "general.architecture", "llama");
  gguf_set_val_str(m, "general.name", "tiny chat fixture");
  gguf_set_val_u32(m, "general.file_type", 1);
  gguf_set_val_u32(m, "llama.context_length", shape.context);
  gguf_set_val_u32(m, "llama.embedding_length", shape.embd);
  gguf_set_val_u32(m, "llama.block_count", shape.layers);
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

// A BERT-architecture embedding model with mean pooling over the BGE
// vocabulary.
bool write_embed(const fs::path& vocab_dir, const fs::path& path) {
  constexpr std::uint32_t kLayers = 2, kEmbd = 64, kHeads = 4, kFf = 128, kContext = 512;
  ModelWriter w(20240602);
  if (!w.copy_vocabulary(vocab_dir / "ggml-vocab-bert-bge.gguf")) return false;
  gguf_context* m = w.meta();
  gguf_set_val_str(m, "general.architecture", "bert");
  gguf_set_val_str(m, "general.name", "tiny embedding fixture");
  gguf_set_val_u32(m, "general.file_type", 1);
  gguf_set_val_u32(m, "bert.context_length", kContext);
  gguf_set_val_u32(m, "bert.embedding_length", kEmbd);
  gguf_set_val_u32(m, "bert.block_count", kLayers);
  gguf_set_val_u32(m, "bert.feed_forward_length", kFf);
  gguf_set_val_u32(m, "bert.attention.head_count", kHeads);
  gguf_set_val_f32(m, "bert.attention.layer_norm_epsilon", 1e-12f);
  gguf_set_val_bool(m, "bert.attention.causal", false);
  gguf_set_val_u32(m, "bert.pooling_type", 1);  // mean

  std::int64_t type_count_id = gguf_find_key(m, "tokenizer.ggml.token_type_count");
  const std::int64_t types = type_count_id < 0 ? 2 : gguf_get_val_u32(m, type_count_id);
  if (type_count_id < 0) gguf_set_val_u32(m, "tokenizer.ggml.token_type_count", 2);

  const std::int64_t e = kEmbd;
  const std::int64_t f = kFf;
  w.add("token_embd.weight", e, w.vocabulary_size(), Fill::random);
  w.add("token_types.weight", e, types, Fill::random_f32);
  w.add("position_embd.weight", e, kContext, Fill::random);
  w.add("token_embd_norm.weight", e, 0, Fill::ones);
  w.add("token_embd_norm.bias", e, 0, Fill::zeros);
  for (std::uint32_t i = 0; i < kLayers; ++i) {
    for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      w.add(blk(i, name), e, e, Fill::random);
      w.add(blk_bias(i, name), e, 0, Fill::zeros);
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

struct Options {
  fs::path vocab_dir;
  fs::path out_dir;
  bool bench = false;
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
  if (o.bench) return write_chat(o.vocab_dir, o.out_dir / "bench-chat.gguf", o.bench_shape) ? 0 : 1;
  const fs::path chat = o.out_dir / "tiny-chat.gguf";
  if (!write_chat(o.vocab_dir, chat, ChatShape{})) return 1;
  if (!write_embed(o.vocab_dir, o.out_dir / "tiny-embed.gguf")) return 1;
  return write_damaged(chat, o.out_dir) ? 0 : 1;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  auto options = ardimon::parse(argc, argv);
  if (!options) {
    std::cerr << "usage: make_fixtures --vocab DIR --out DIR [--bench [--layers N] [--embd N]]\n";
    return 2;
  }
  int status = ardimon::run(*options);
  if (status != 0) std::cerr << "make_fixtures: writing the models failed\n";
  return status;
}
