// The llama.cpp runtime layer every model-using part of the backend shares:
// the one-time backend initialisation, model loading (GPU first, then CPU),
// the process-wide chat model slot, tokenisation, streaming text pieces,
// per-request contexts, batches and sampler chains, and the failure texts of
// these operations.
//
// Thread contract: init_backend(), backend_initialized(), load_model_file*()
// and model_slot() are safe from any thread. The chat model in model_slot()
// is read and changed only while its lock is held. A model may be used by
// tokenize(), token_piece(), new_context() and is_end_of_generation() from
// the thread that holds its slot's lock. InferenceContext, TokenBatch,
// SamplerChain and PieceDecoder belong to the single thread of one request
// and are never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-cpu.h>
#include <llama.h>

#include "base/guarded.h"

namespace ardimon {

// Proof that llama.cpp's backend is initialised. At most one exists at a
// time: creation flips the process-wide backend flag from false to true.
class BackendHandle {
 public:
  // Fails with "BackendAlreadyInitialized" while another handle exists.
  static std::expected<BackendHandle, std::string> create();

  BackendHandle(BackendHandle&& other) noexcept;
  BackendHandle& operator=(BackendHandle&&) = delete;
  BackendHandle(const BackendHandle&) = delete;
  BackendHandle& operator=(const BackendHandle&) = delete;
  // Frees the backend and clears the flag.
  ~BackendHandle();

 private:
  BackendHandle() = default;
  bool owns_ = true;
};

// Creates the start-up handle and stores it in the process-wide write-once
// cell for the life of the process. With `backend_dir` (Env::backend_dir()),
// llama.cpp first loads the best backend of each kind from that folder:
// the CPU backend built for the most capable instruction set this processor
// has. Fails with "BackendAlreadyInitialized", "backend already
// initialized" when the cell is already filled, or "no CPU backend in " +
// folder when none of the folder's CPU backends runs here.
std::expected<void, std::string> init_backend(
    const std::optional<std::filesystem::path>& backend_dir = std::nullopt);

// True once init_backend() has filled the cell.
bool backend_initialized();

struct LlamaModelDeleter {
  void operator()(llama_model* model) const noexcept;
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelDeleter>;

// Loads a GGUF file, every layer offloaded to the GPU, falling back to the
// CPU when that fails. Weights kept on the CPU are read into memory, not
// mapped from the file, so the model's memory is about its file's size and
// the file may be replaced while the model is in use. Failures: "llama
// backend not initialized", or "load_from_file(" + path + "): " + reason.
std::expected<LlamaModelPtr, std::string> load_model_file(const std::filesystem::path& path);

// Same checks and failure texts, but a single attempt with zero GPU layers.
std::expected<LlamaModelPtr, std::string> load_model_file_cpu_only(
    const std::filesystem::path& path);

// Whether this build of llama.cpp has a GPU that takes model layers.
bool gpu_takes_layers();

// The loaded chat model; empty until model preparation fills it. Its lock is
// the model lock that serialises every use of the chat model.
using ModelSlot = Guarded<LlamaModelPtr>;
ModelSlot& model_slot();

// The failure text of a NUL byte at `index` of a text to tokenise.
std::string nul_text(std::size_t index);

// Whether the text of a control token (a chat marker such as
// "<|im_start|>") becomes that token or stays plain text. Only the prompt's
// own markers are read as tokens; text from the user never is, so it cannot
// close a turn or open one.
enum class Markers { as_tokens, as_text };

// Whether the model's own opening and closing tokens (a BERT model's
// [CLS] ... [SEP]) frame the text: an embedding model reads its input with
// them; a chat prompt's layout writes its own.
enum class Framing { none, model };

// Text to token ids, with no beginning-of-sequence token unless `framing`
// asks for the model's. Failures: "nul byte found in provided data at
// position: " + index, "out of range integral type conversion attempted".
std::expected<std::vector<llama_token>, std::string> tokenize(const llama_model* model,
                                                              std::string_view text,
                                                              Markers markers,
                                                              Framing framing = Framing::none);

// The most bytes any one token of the model's vocabulary stands for: text of
// n bytes read with Markers::as_text is at least n / this many tokens, which
// bounds a text's length without tokenising it. Walks the whole vocabulary.
std::size_t longest_token_bytes(const llama_model* model);

// Streaming UTF-8 decoder for token bytes. Malformed input becomes U+FFFD and
// decoding resumes at the next byte that can start a character; a character
// cut off by the end of the input is held until the next push(). It is never
// finished: held bytes are dropped with the decoder.
class PieceDecoder {
 public:
  // The characters completed by `bytes`, possibly none.
  std::string push(std::string_view bytes);
  // True while the bytes of a begun character are held.
  bool holds_partial() const { return !pending_.empty(); }

 private:
  void push_byte(unsigned char byte, std::string& out);
  std::string pending_;
  std::size_t needed_ = 0;
};

// The bytes of `token` (special tokens rendered as text) pushed through
// `decoder`. Failures: "Unknown Token Type", "Insufficient Buffer Space " + n.
std::expected<std::string, std::string> token_piece(const llama_model* model, llama_token token,
                                                    PieceDecoder& decoder);

// Threads for decoding, a prompt's tokens and an answer's alike: one per
// physical core but one left to the rest of the machine (the window draws
// the answer as it comes) from four cores up, less one for each CPU this
// process may use that other work keeps busy right now (busy_cpu_count(),
// at least 1); or the positive number in the environment variable
// ARDIMON_DECODE_THREADS; never more than the cores this process may use.
// Work outside the process's affinity takes none of its cores and is not
// counted. llama.cpp's CPU threads spin at barriers, so one thread
// that a browser or a build takes off its core stalls all the others: on a
// 15-core machine with two busy neighbours 14 threads read a prompt at 0.55
// of the speed 13 did and wrote 28 answer tokens a second against 52, and 15
// threads wrote less than one. The variable lets many test processes share
// one machine.
std::int32_t decode_thread_count();

// decode_thread_count() without the variable, for `cores` physical cores
// this process may use and `busy` of its CPUs kept busy by other work
// (nothing: not known, taken as none).
std::int32_t default_decode_threads(std::int32_t cores, std::optional<unsigned> busy);

// Sets both of llama.cpp's thread counts to decode_thread_count(). Fewer
// threads for single-token decodes gave no speed: on 15 idle cores 8 wrote
// 44 answer tokens a second where 14 wrote 58.
void set_decode_threads(llama_context_params& params);

// Frees a pool with the free function of the CPU backend that made it.
struct ThreadpoolDeleter {
  decltype(ggml_threadpool_free)* free = nullptr;
  void operator()(ggml_threadpool* pool) const noexcept;
};
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolDeleter>;

// One llama.cpp context for one request, with the CPU threads it decodes on.
// The threads live as long as the context: without a pool of its own
// llama.cpp starts and joins every thread on every decode. The model must
// outlive it.
class InferenceContext {
 public:
  llama_context* get() const { return ctx_.get(); }

 private:
  friend std::expected<InferenceContext, std::string> context_with_threads(
      llama_model*, const llama_context_params&, std::uint32_t poll);
  friend std::expected<InferenceContext, std::string> new_context_beside(llama_model*,
                                                                         std::uint32_t,
                                                                         const InferenceContext&);
  struct Deleter {
    void operator()(llama_context* ctx) const noexcept;
  };
  InferenceContext(llama_context* ctx, ThreadpoolPtr pool, ThreadpoolPtr batch_pool)
      : pool_(std::move(pool)), batch_pool_(std::move(batch_pool)), ctx_(ctx) {}
  // Declared first so that the context, which uses them, goes first.
  ThreadpoolPtr pool_;        // single-token decodes
  ThreadpoolPtr batch_pool_;  // batches, when their thread count differs
  std::unique_ptr<llama_context, Deleter> ctx_;
};

// A context with n_ctx = n_batch = size, all else at llama.cpp's defaults.
// Failure: "null reference from llama.cpp".
std::expected<InferenceContext, std::string> new_context(llama_model* model, std::uint32_t size);

// A context like new_context() that decodes on the threads of `owner`
// instead of starting its own: a draft model's context beside the chat
// model's, used by turns on the same thread, so that two pools never spin
// against each other. `owner` must outlive it.
std::expected<InferenceContext, std::string> new_context_beside(llama_model* model,
                                                                std::uint32_t size,
                                                                const InferenceContext& owner);

// A context that pools the token embeddings by their mean, for the embedding
// model: `size` tokens of up to `sequences` sequences in one decode, on
// `threads` threads (0: decode_thread_count()). Failure: "null reference
// from llama.cpp".
std::expected<InferenceContext, std::string> new_embedding_context(llama_model* model,
                                                                   std::uint32_t size,
                                                                   std::uint32_t sequences = 1,
                                                                   std::int32_t threads = 0);

// A token batch of fixed capacity, one sequence id per token.
class TokenBatch {
 public:
  TokenBatch(TokenBatch&& other) noexcept;
  TokenBatch& operator=(TokenBatch&&) = delete;
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;
  ~TokenBatch();

  std::int32_t capacity() const { return capacity_; }
  std::int32_t size() const { return batch_.n_tokens; }
  const llama_batch& raw() const { return batch_; }

 private:
  friend TokenBatch batch_new(std::int32_t capacity);
  friend std::expected<void, std::string> batch_add(TokenBatch&, llama_token, llama_pos, bool,
                                                    llama_seq_id);
  friend void batch_clear(TokenBatch&);
  TokenBatch(llama_batch batch, std::int32_t capacity) : batch_(batch), capacity_(capacity) {}
  llama_batch batch_;
  std::int32_t capacity_;
  bool owns_ = true;
};

// `capacity` must be positive.
TokenBatch batch_new(std::int32_t capacity);
// Appends a token of `sequence`. Failure: "Insufficient Space of " + capacity.
std::expected<void, std::string> batch_add(TokenBatch& batch, llama_token token, llama_pos position,
                                           bool want_logits, llama_seq_id sequence = 0);
// Empties the batch, keeping its allocation.
void batch_clear(TokenBatch& batch);

// Failures: "Decode Error 1: NoKvCacheSlot", "Decode Error -1: n_tokens ==
// 0", "Decode Error " + n + ": unknown".
std::expected<void, std::string> decode(InferenceContext& ctx, const TokenBatch& batch);

// The whole prompt in one batch (token i at position i, logits only for the
// last) and decoded once; the first token is then sampled at index n - 1.
std::expected<void, std::string> decode_prompt(InferenceContext& ctx, TokenBatch& batch,
                                               const std::vector<llama_token>& tokens);

// A sampler chain (performance timings kept) that owns its members.
class SamplerChain {
 public:
  SamplerChain();
  SamplerChain(SamplerChain&& other) noexcept;
  SamplerChain& operator=(SamplerChain&&) = delete;
  SamplerChain(const SamplerChain&) = delete;
  SamplerChain& operator=(const SamplerChain&) = delete;
  ~SamplerChain();

  // The chain takes ownership of `sampler`.
  void add(llama_sampler* sampler);
  int size() const;
  // Picks a token from the logits of batch entry `index` of the last decode
  // and records it in the chain's history.
  llama_token sample(InferenceContext& ctx, std::int32_t index);

 private:
  llama_sampler* chain_;
};

bool is_end_of_generation(const llama_model* model, llama_token token);

}  // namespace ardimon
