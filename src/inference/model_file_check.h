// What a GGUF file is, before it is trusted as a model: its header read once
// (counts bounded, tensor data inside the file, the architecture, whether it
// has a vocabulary and pools its output), and, once loaded, whether it can
// serve as the chat model (a decoder with the chat markers that decodes a
// token in a small context) or as the embedding model (it embeds a token).
//
// Thread contract: read_gguf_summary is a pure function over the file and
// safe from any thread. The check_*_model functions use the model they are
// given on the calling thread; the model must not be in use elsewhere (a
// freshly loaded one, not the chat model of model_slot()).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <llama.h>

namespace ardimon {

// Why a file cannot serve in the slot it was meant for.
enum class ModelFileFault {
  not_gguf,             // no GGUF signature, or no model architecture
  damaged,              // the header cannot be read, absurd counts, data cut off
  not_chat_model,       // a GGUF model that cannot answer
  embedding_model,      // an embedding model offered as the chat model
  not_embedding_model,  // offered as the embedding model, but it is not one
  stops_loader,         // loading it ended the process that tried (llama.cpp aborted)
  untried,              // the trial could not be run at all
};

struct ModelFileProblem {
  ModelFileFault fault;
  std::string detail;  // English, for «Подробнее»
};

// Far above any real model (the largest carry a few thousand tensors and
// under a hundred keys): llama.cpp's header reader compares every name with
// every other, so a small file with a hundred thousand of them takes minutes.
inline constexpr std::int64_t kMostGgufTensors = 16384;
inline constexpr std::int64_t kMostGgufKeys = 2048;

struct GgufSummary {
  std::uint64_t file_size = 0;
  std::string architecture;
  bool has_vocabulary = false;  // tokenizer.ggml.tokens is present
  bool pools_output = false;    // ARCH.pooling_type names a pooling
};

// The header of `path`, read once. The counts are checked from the file's
// first bytes before llama.cpp reads the rest; every tensor's data must end
// within the file.
std::expected<GgufSummary, ModelFileProblem> read_gguf_summary(const std::filesystem::path& path);

// The chat markers the prompt is written with; each must be one token.
inline constexpr const char* kChatMarkers[] = {"<|im_start|>", "<|im_end|>"};

// A decoder without an encoder, with a vocabulary and the chat markers (the
// closing one ends a generation), whose context keeps a memory of the
// conversation, pools nothing, and decodes one token to finite logits.
std::expected<void, ModelFileProblem> check_chat_model(llama_model* model);

// A model with a vocabulary that embeds one token into a finite vector in
// the embedding context the retrieval uses.
std::expected<void, ModelFileProblem> check_embedding_model(llama_model* model);

}  // namespace ardimon
