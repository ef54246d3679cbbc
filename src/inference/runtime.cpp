#include "inference/runtime.h"

#include "base/env.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "inference/prefix_state.h"
#include "records/utf8.h"

namespace ardimon {
namespace {

constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";
constexpr std::int32_t kAllGpuLayers = 2147483647;
// How long an answer's threads spin for the next decode before they sleep
// (llama.cpp's scale of 0 to 100).
constexpr std::uint32_t kAnswerPoll = 50;

std::atomic<bool> backend_flag{false};

// The write-once home of the start-up handle. Deliberately never destroyed:
// the backend lives until the process ends and is not freed at exit, when
// llama.cpp's own statics may already be gone.
struct BackendCell {
  std::mutex mutex;
  std::optional<BackendHandle> handle;
  std::atomic<bool> filled{false};
};

BackendCell& backend_cell() {
  static BackendCell* cell = new BackendCell;
  return *cell;
}

// The first NUL byte's index, if any.
std::optional<std::size_t> find_nul(std::string_view bytes) {
  std::size_t at = bytes.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the character a lead byte starts; 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as its first continuation byte; the bounds
// exclude overlong forms, surrogates and code points above U+10FFFF.
bool valid_second(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0:
      return byte >= 0xA0 && byte <= 0xBF;
    case 0xED:
      return byte >= 0x80 && byte <= 0x9F;
    case 0xF0:
      return byte >= 0x90 && byte <= 0xBF;
    case 0xF4:
      return byte >= 0x80 && byte <= 0x8F;
    default:
      return byte >= 0x80 && byte <= 0xBF;
  }
}

// The path as a user reads it: malformed bytes, and a character cut off at
// the end, shown as U+FFFD.
std::string displayed(const std::filesystem::path& path) {
  PieceDecoder decoder;
  std::string text = decoder.push(path.native());
  return decoder.holds_partial() ? text + kReplacement : text;
}

std::expected<void, std::string> check_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) {
    return std::unexpected("failed to convert path " + displayed(path) + " to str");
  }
  if (auto nul = find_nul(bytes)) return std::unexpected("null byte in string " + nul_text(*nul));
  return {};
}

bool has_gpu_device() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

llama_model* load_with_layers(const std::string& path, std::int32_t gpu_layers) {
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = gpu_layers;
  // The file is mapped, as llama.cpp does by default. On the CPU it repacks
  // most weights into memory of its own either way; mapped, the weights it
  // does not repack stay file pages the kernel can drop and read again,
  // where reading the file would copy them into memory it cannot (1.5 B
  // shape after one question: 670 MiB anonymous mapped, 1,008 read; the
  // file's pages are cached in both cases). Installs replace a model file by
  // renaming, so a mapped file never changes under a loaded model.
  return llama_model_load_from_file(path.c_str(), params);
}

std::expected<LlamaModelPtr, std::string> load_with_attempts(
    const std::filesystem::path& path, std::initializer_list<std::int32_t> gpu_layer_attempts) {
  if (!backend_initialized()) return std::unexpected(std::string("llama backend not initialized"));
  auto failure = [&](const std::string& reason) {
    return std::unexpected("load_from_file(" + displayed(path) + "): " + reason);
  };
  if (auto checked = check_path(path); !checked) return failure(checked.error());
  for (std::int32_t layers : gpu_layer_attempts) {
    if (llama_model* model = load_with_layers(path.native(), layers)) return LlamaModelPtr(model);
  }
  return failure("null result from llama cpp");
}

}  // namespace

std::string nul_text(std::size_t index) {
  return "nul byte found in provided data at position: " + std::to_string(index);
}

std::expected<BackendHandle, std::string> BackendHandle::create() {
  bool expected = false;
  if (!backend_flag.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::string("BackendAlreadyInitialized"));
  }
  llama_backend_init();
  return BackendHandle();
}

BackendHandle::BackendHandle(BackendHandle&& other) noexcept
    : owns_(std::exchange(other.owns_, false)) {}

BackendHandle::~BackendHandle() {
  if (!owns_) return;
  bool expected = true;
  backend_flag.compare_exchange_strong(expected, false);
  llama_backend_free();
}

std::expected<void, std::string> init_backend(
    const std::optional<std::filesystem::path>& backend_dir) {
  auto handle = BackendHandle::create();
  if (!handle) return std::unexpected(handle.error());
  if (backend_dir) {
    ggml_backend_load_all_from_path(backend_dir->c_str());
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
      return std::unexpected("no CPU backend in " + displayed(*backend_dir));
    }
  }
  BackendCell& cell = backend_cell();
  std::lock_guard lock(cell.mutex);
  // Unreachable while the cell's handle keeps the flag set; the new handle
  // is released on return.
  if (cell.handle) return std::unexpected(std::string("backend already initialized"));
  cell.handle.emplace(std::move(*handle));
  cell.filled.store(true, std::memory_order_release);
  return {};
}

bool backend_initialized() { return backend_cell().filled.load(std::memory_order_acquire); }

void LlamaModelDeleter::operator()(llama_model* model) const noexcept {
  // A later model may be given the same address; its prompts must not meet
  // this one's states.
  prefix_states().forget_model(model);
  conversation_state().forget_model(model);
  llama_model_free(model);
}

std::expected<LlamaModelPtr, std::string> load_model_file(const std::filesystem::path& path) {
  return load_with_attempts(path, {kAllGpuLayers, 0});
}

std::expected<LlamaModelPtr, std::string> load_model_file_cpu_only(
    const std::filesystem::path& path) {
  return load_with_attempts(path, {0});
}

bool gpu_takes_layers() { return llama_supports_gpu_offload() && has_gpu_device(); }

ModelSlot& model_slot() {
  // Never destroyed: the model is not released at exit.
  static ModelSlot* slot = new ModelSlot;
  return *slot;
}

std::expected<std::vector<llama_token>, std::string> tokenize(const llama_model* model,
                                                              std::string_view text,
                                                              Markers markers, Framing framing) {
  if (auto nul = find_nul(text)) return std::unexpected(nul_text(*nul));
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string(kOutOfRangeText));
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const auto length = static_cast<std::int32_t>(text.size());
  std::vector<llama_token> tokens(std::max<std::int32_t>(8, length / 2));
  auto run = [&] {
    return llama_tokenize(vocab, text.data(), length, tokens.data(),
                          static_cast<std::int32_t>(tokens.size()), framing == Framing::model,
                          markers == Markers::as_tokens);
  };
  std::int32_t count = run();
  if (count < 0) {
    // INT32_MIN means the count itself does not fit.
    if (count == INT32_MIN) return std::unexpected(std::string(kOutOfRangeText));
    tokens.resize(static_cast<std::size_t>(-count));
    count = run();
    if (count < 0) return std::unexpected(std::string(kOutOfRangeText));
  }
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

std::size_t longest_token_bytes(const llama_model* model) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::size_t longest = 1;
  char buffer[256];
  for (llama_token token = 0; token < llama_vocab_n_tokens(vocab); ++token) {
    const std::int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
    // A piece that does not fit reports its length as a negative number.
    longest = std::max(longest, static_cast<std::size_t>(n < 0 ? -n : n));
  }
  return longest;
}

std::string PieceDecoder::push(std::string_view bytes) {
  std::string out;
  for (char c : bytes) push_byte(static_cast<unsigned char>(c), out);
  return out;
}

void PieceDecoder::push_byte(unsigned char byte, std::string& out) {
  if (!pending_.empty()) {
    const auto lead = static_cast<unsigned char>(pending_[0]);
    const bool fits = pending_.size() == 1 ? valid_second(lead, byte) : (byte & 0xC0) == 0x80;
    if (fits) {
      pending_.push_back(static_cast<char>(byte));
      if (pending_.size() < needed_) return;
      out += pending_;
      pending_.clear();
      return;
    }
    // The begun character is malformed; this byte may start the next one.
    out += kReplacement;
    pending_.clear();
  }
  const std::size_t length = sequence_length(byte);
  if (length == 0) {
    out += kReplacement;
    return;
  }
  if (length == 1) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  pending_.push_back(static_cast<char>(byte));
  needed_ = length;
}

std::expected<std::string, std::string> token_piece(const llama_model* model, llama_token token,
                                                    PieceDecoder& decoder) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::string bytes(8, '\0');
  std::int32_t count = llama_token_to_piece(vocab, token, bytes.data(), 8, 0, true);
  if (count < 0) {
    bytes.assign(static_cast<std::size_t>(-count), '\0');
    count = llama_token_to_piece(vocab, token, bytes.data(), -count, 0, true);
    if (count < 0) return std::unexpected("Insufficient Buffer Space " + std::to_string(count));
  }
  if (count == 0) return std::unexpected(std::string("Unknown Token Type"));
  bytes.resize(static_cast<std::size_t>(count));
  return decoder.push(bytes);
}

void InferenceContext::Deleter::operator()(llama_context* ctx) const noexcept { llama_free(ctx); }

void ThreadpoolDeleter::operator()(ggml_threadpool* pool) const noexcept { free(pool); }

namespace {

// The CPU backend's pool functions, asked of its registry: a build that
// loads its backends at start links no CPU backend, so the program cannot
// name them directly. Nothing while no CPU backend is loaded.
struct CpuPoolFunctions {
  decltype(ggml_threadpool_new)* make;
  decltype(ggml_threadpool_free)* free;
};

std::optional<CpuPoolFunctions> cpu_pool_functions() {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (!cpu) return std::nullopt;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  const CpuPoolFunctions functions{
      reinterpret_cast<decltype(ggml_threadpool_new)*>(
          ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new")),
      reinterpret_cast<decltype(ggml_threadpool_free)*>(
          ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"))};
  if (!functions.make || !functions.free) return std::nullopt;
  return functions;
}

ThreadpoolPtr make_threadpool(std::int32_t threads, std::uint32_t poll) {
  const auto functions = cpu_pool_functions();
  if (!functions) return nullptr;
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  params.poll = poll;
  return ThreadpoolPtr(functions->make(&params), ThreadpoolDeleter{functions->free});
}

// The positive thread count ARDIMON_DECODE_THREADS asks for, if any.
std::optional<long> asked_thread_count() {
  const char* asked = std::getenv("ARDIMON_DECODE_THREADS");
  if (!asked) return std::nullopt;
  char* end = nullptr;
  const long threads = std::strtol(asked, &end, 10);
  if (end == asked || *end != '\0' || threads <= 0) return std::nullopt;
  return threads;
}

}  // namespace

std::int32_t decode_thread_count() {
  const auto usable = static_cast<std::int32_t>(usable_cpu_count());
  if (auto asked = asked_thread_count()) {
    return static_cast<std::int32_t>(std::min<long>(*asked, usable));
  }
  const auto cores = std::min(static_cast<std::int32_t>(physical_core_count()), usable);
  return default_decode_threads(cores, busy_cpu_count());
}

std::int32_t default_decode_threads(std::int32_t cores, std::optional<unsigned> busy) {
  const std::int32_t threads = cores >= 4 ? cores - 1 : cores;
  const std::int64_t free = static_cast<std::int64_t>(threads) - busy.value_or(0);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(free, 1, threads));
}

void set_decode_threads(llama_context_params& params) {
  params.n_threads = params.n_threads_batch = decode_thread_count();
}

std::expected<InferenceContext, std::string> context_with_threads(
    llama_model* model, const llama_context_params& params, std::uint32_t poll) {
  llama_context* ctx = llama_init_from_model(model, params);
  if (!ctx) return std::unexpected(std::string("null reference from llama.cpp"));
  ThreadpoolPtr pool = make_threadpool(params.n_threads, poll);
  ThreadpoolPtr batch_pool = params.n_threads_batch == params.n_threads
                                 ? nullptr
                                 : make_threadpool(params.n_threads_batch, poll);
  // Without a pool (when one cannot be made) llama.cpp makes its own threads
  // per decode, which is slower but still right.
  if (pool) llama_attach_threadpool(ctx, pool.get(), batch_pool ? batch_pool.get() : pool.get());
  return InferenceContext(ctx, std::move(pool), std::move(batch_pool));
}

std::expected<InferenceContext, std::string> new_context(llama_model* model, std::uint32_t size) {
  llama_context_params params = llama_context_default_params();
  set_decode_threads(params);
  params.n_ctx = size;
  params.n_batch = size;
  return context_with_threads(model, params, kAnswerPoll);
}

std::expected<InferenceContext, std::string> new_context_beside(llama_model* model,
                                                                std::uint32_t size,
                                                                const InferenceContext& owner) {
  llama_context_params params = llama_context_default_params();
  // The owner's counts, which its pools were made for.
  params.n_threads = llama_n_threads(owner.get());
  params.n_threads_batch = llama_n_threads_batch(owner.get());
  params.n_ctx = size;
  params.n_batch = size;
  llama_context* ctx = llama_init_from_model(model, params);
  if (!ctx) return std::unexpected(std::string("null reference from llama.cpp"));
  if (owner.pool_) {
    llama_attach_threadpool(ctx, owner.pool_.get(),
                            owner.batch_pool_ ? owner.batch_pool_.get() : owner.pool_.get());
  }
  return InferenceContext(ctx, nullptr, nullptr);
}

std::expected<InferenceContext, std::string> new_embedding_context(llama_model* model,
                                                                   std::uint32_t size,
                                                                   std::uint32_t sequences,
                                                                   std::int32_t threads) {
  llama_context_params params = llama_context_default_params();
  if (threads > 0) {
    params.n_threads = params.n_threads_batch = threads;
  } else {
    set_decode_threads(params);
  }
  // The model reads every token of a text at once, so a decode's tokens
  // must fit in one physical batch, which llama.cpp sizes to a multiple of
  // the sequences; every sequence may use the whole context.
  params.n_seq_max = std::max<std::uint32_t>(sequences, 1);
  params.n_ctx = params.n_batch = params.n_ubatch =
      (size + params.n_seq_max - 1) / params.n_seq_max * params.n_seq_max;
  params.kv_unified = true;
  params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  params.embeddings = true;
  // Embeddings run beside a question or in the background: their threads
  // sleep between decodes instead of spinning.
  return context_with_threads(model, params, 0);
}

TokenBatch::TokenBatch(TokenBatch&& other) noexcept
    : batch_(other.batch_), capacity_(other.capacity_), owns_(std::exchange(other.owns_, false)) {}

TokenBatch::~TokenBatch() {
  if (owns_) llama_batch_free(batch_);
}

TokenBatch batch_new(std::int32_t capacity) {
  TokenBatch batch(llama_batch_init(capacity, 0, 1), capacity);
  batch.batch_.n_tokens = 0;
  return batch;
}

std::expected<void, std::string> batch_add(TokenBatch& batch, llama_token token, llama_pos position,
                                           bool want_logits, llama_seq_id sequence) {
  llama_batch& raw = batch.batch_;
  if (raw.n_tokens >= batch.capacity_) {
    return std::unexpected("Insufficient Space of " + std::to_string(batch.capacity_));
  }
  const std::int32_t i = raw.n_tokens;
  raw.token[i] = token;
  raw.pos[i] = position;
  raw.n_seq_id[i] = 1;
  raw.seq_id[i][0] = sequence;
  raw.logits[i] = want_logits ? 1 : 0;
  raw.n_tokens = i + 1;
  return {};
}

void batch_clear(TokenBatch& batch) { batch.batch_.n_tokens = 0; }

std::expected<void, std::string> decode(InferenceContext& ctx, const TokenBatch& batch) {
  const std::int32_t result = llama_decode(ctx.get(), batch.raw());
  switch (result) {
    case 0:
      return {};
    case 1:
      return std::unexpected(std::string("Decode Error 1: NoKvCacheSlot"));
    case -1:
      return std::unexpected(std::string("Decode Error -1: n_tokens == 0"));
    default:
      return std::unexpected("Decode Error " + std::to_string(result) + ": unknown");
  }
}

std::expected<void, std::string> decode_prompt(InferenceContext& ctx, TokenBatch& batch,
                                               const std::vector<llama_token>& tokens) {
  batch_clear(batch);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool last = i + 1 == tokens.size();
    auto added = batch_add(batch, tokens[i], static_cast<llama_pos>(i), last);
    if (!added) return added;
  }
  return decode(ctx, batch);
}

SamplerChain::SamplerChain() {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  chain_ = llama_sampler_chain_init(params);
}

SamplerChain::SamplerChain(SamplerChain&& other) noexcept
    : chain_(std::exchange(other.chain_, nullptr)) {}

SamplerChain::~SamplerChain() {
  if (chain_) llama_sampler_free(chain_);
}

void SamplerChain::add(llama_sampler* sampler) { llama_sampler_chain_add(chain_, sampler); }

int SamplerChain::size() const { return llama_sampler_chain_n(chain_); }

llama_token SamplerChain::sample(InferenceContext& ctx, std::int32_t index) {
  return llama_sampler_sample(chain_, ctx.get(), index);
}

bool is_end_of_generation(const llama_model* model, llama_token token) {
  return llama_vocab_is_eog(llama_model_get_vocab(model), token);
}

}  // namespace ardimon
