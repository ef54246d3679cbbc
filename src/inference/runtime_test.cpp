#include "inference/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "inference/test_models.h"

namespace ardimon {
namespace {

using testing_support::fixture;
using testing_support::shared_chat_model;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(model(), nullptr) << "tiny-chat.gguf did not load"; }
  static llama_model* model() { return shared_chat_model(); }
  static const llama_vocab* vocab() { return llama_model_get_vocab(model()); }

  // The raw bytes llama.cpp renders for a token.
  static std::string raw_piece(llama_token token) {
    char buffer[256];
    int n = llama_token_to_piece(vocab(), token, buffer, sizeof buffer, 0, true);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // The first token whose rendering is exactly `bytes`.
  static llama_token token_with_bytes(std::string_view bytes) {
    const int count = llama_vocab_n_tokens(vocab());
    for (llama_token t = 0; t < count; ++t) {
      if (raw_piece(t) == bytes) return t;
    }
    return LLAMA_TOKEN_NULL;
  }
};

TEST_F(RuntimeTest, BackendIsInitialisedOnceAndASecondInitFails) {
  EXPECT_TRUE(backend_initialized());
  auto second = init_backend();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "BackendAlreadyInitialized");
  // The first handle is untouched: the backend still works.
  EXPECT_TRUE(backend_initialized());
  auto handle = BackendHandle::create();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), "BackendAlreadyInitialized");
  auto loaded = load_model_file_cpu_only(fixture("tiny-embed.gguf"));
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

TEST_F(RuntimeTest, LoadsTheChatModelFile) {
  auto loaded = load_model_file(fixture("tiny-chat.gguf"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(llama_model_n_ctx_train(loaded->get()), 4096);
}

#if defined(__linux__)
// Mapped, the weights llama.cpp does not repack stay file pages the kernel
// can drop, instead of a copy in memory it cannot.
TEST_F(RuntimeTest, AModelFileIsMappedNotCopied) {
  const auto file = std::filesystem::canonical(fixture("tiny-chat.gguf"));
  // The shared model of this fixture maps the same file already.
  const auto mappings = [&file] {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
      if (line.find(file.string()) != std::string::npos) ++count;
    }
    return count;
  };
  const int before = mappings();
  auto loaded = load_model_file(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_GT(mappings(), before);
  loaded->reset();
  EXPECT_EQ(mappings(), before);
}
#endif

TEST_F(RuntimeTest, LoadsTheEmbeddingModelOnTheCpu) {
  auto loaded = load_model_file_cpu_only(fixture("tiny-embed.gguf"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(llama_model_n_embd(loaded->get()), 64);
}

TEST_F(RuntimeTest, DamagedOrMissingFilesFailWithTheNullResultText) {
  for (std::string name : {"truncated.gguf", "bad-magic.gguf", "missing.gguf"}) {
    const auto path = fixture(name);
    const std::string expected =
        "load_from_file(" + path.string() + "): null result from llama cpp";
    auto gpu_then_cpu = load_model_file(path);
    ASSERT_FALSE(gpu_then_cpu.has_value()) << name;
    EXPECT_EQ(gpu_then_cpu.error(), expected);
    auto cpu_only = load_model_file_cpu_only(path);
    ASSERT_FALSE(cpu_only.has_value()) << name;
    EXPECT_EQ(cpu_only.error(), expected);
  }
}

TEST_F(RuntimeTest, PathWithNulFailsBeforeLlamaIsAsked) {
  // The part before the NUL names a real model: had llama.cpp seen the
  // C string, the load would have succeeded.
  const std::string bytes = fixture("tiny-chat.gguf").string() + std::string("\0.x", 3);
  const std::filesystem::path path(bytes);
  auto loaded = load_model_file(path);
  ASSERT_FALSE(loaded.has_value());
  const std::size_t nul_at = bytes.size() - 3;
  EXPECT_EQ(loaded.error(),
            "load_from_file(" + bytes + "): null byte in string " +
                "nul byte found in provided data at position: " + std::to_string(nul_at));
}

TEST_F(RuntimeTest, PathThatIsNotUtf8Fails) {
  const std::filesystem::path path(
      std::string("/tmp/mod\xFF"
                  "el.gguf"));
  auto loaded = load_model_file(path);
  ASSERT_FALSE(loaded.has_value());
  const std::string shown =
      "/tmp/mod\xEF\xBF\xBD"
      "el.gguf";
  EXPECT_EQ(loaded.error(),
            "load_from_file(" + shown + "): failed to convert path " + shown + " to str");
}

TEST_F(RuntimeTest, SpecialTokenTextBecomesOneTokenWithoutBos) {
  auto tokens = tokenize(model(), "<|im_start|>user", Markers::as_tokens);
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  auto plain = tokenize(model(), "user", Markers::as_tokens);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(tokens->size(), plain->size() + 1);
  EXPECT_EQ(raw_piece(tokens->front()), "<|im_start|>");
  EXPECT_EQ(std::vector<llama_token>(tokens->begin() + 1, tokens->end()), *plain);
  EXPECT_NE(tokens->front(), llama_vocab_bos(vocab()));
}

TEST_F(RuntimeTest, RetryWithExactSizeGivesTheSameTokensAsALargeBuffer) {
  // 19 bytes: the first buffer holds 9 tokens, the text needs 10.
  const std::string text = "a b c d e f g h i j";
  std::vector<llama_token> large(256);
  const int n = llama_tokenize(vocab(), text.data(), static_cast<int>(text.size()), large.data(),
                               256, false, true);
  ASSERT_GT(n, 9);
  large.resize(static_cast<std::size_t>(n));
  auto tokens = tokenize(model(), text, Markers::as_tokens);
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  EXPECT_EQ(*tokens, large);
}

TEST_F(RuntimeTest, ShortAndEmptyTexts) {
  auto empty = tokenize(model(), "", Markers::as_tokens);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto cyrillic = tokenize(model(), "Привет, как дела?", Markers::as_tokens);
  ASSERT_TRUE(cyrillic.has_value());
  EXPECT_FALSE(cyrillic->empty());
}

TEST_F(RuntimeTest, TextWithNulFailsWithItsByteIndex) {
  auto tokens = tokenize(model(), std::string("Да\0нет", 9), Markers::as_tokens);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error(), "nul byte found in provided data at position: 4");
}

TEST_F(RuntimeTest, CyrillicLetterSplitAcrossTwoTokens) {
  // "П" is D0 9F; the byte-level vocabulary has a token for each byte.
  const llama_token first = token_with_bytes("\xD0");
  const llama_token second = token_with_bytes("\x9F");
  ASSERT_NE(first, LLAMA_TOKEN_NULL);
  ASSERT_NE(second, LLAMA_TOKEN_NULL);
  PieceDecoder decoder;
  auto a = token_piece(model(), first, decoder);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, "");
  auto b = token_piece(model(), second, decoder);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*b, "П");
}

TEST_F(RuntimeTest, PiecesLongerThanTheFirstBufferAndSpecialTokens) {
  auto tokens = tokenize(model(), "<|im_start|><|im_end|>", Markers::as_tokens);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 2u);
  PieceDecoder decoder;
  auto start = token_piece(model(), (*tokens)[0], decoder);
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(*start, "<|im_start|>");  // 12 bytes, more than the first 8
  EXPECT_FALSE(is_end_of_generation(model(), (*tokens)[0]));
  EXPECT_TRUE(is_end_of_generation(model(), (*tokens)[1]));
}

TEST_F(RuntimeTest, DecodingAnEmptyBatchFails) {
  auto ctx = new_context(model(), 2048);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  TokenBatch batch = batch_new(8);
  auto decoded = decode(*ctx, batch);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "Decode Error -1: n_tokens == 0");
}

TEST_F(RuntimeTest, BatchRefusesTokensBeyondItsCapacityAndClearKeepsIt) {
  TokenBatch batch = batch_new(3);
  for (llama_pos i = 0; i < 3; ++i) ASSERT_TRUE(batch_add(batch, 1, i, false).has_value());
  auto full = batch_add(batch, 1, 3, false);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Insufficient Space of 3");
  EXPECT_EQ(batch.size(), 3);
  batch_clear(batch);
  EXPECT_EQ(batch.size(), 0);
  EXPECT_EQ(batch.capacity(), 3);
  EXPECT_TRUE(batch_add(batch, 7, 0, true).has_value());
  EXPECT_EQ(batch.raw().token[0], 7);
  EXPECT_EQ(batch.raw().logits[0], 1);
}

TEST_F(RuntimeTest, PromptDecodesAndSamplesDeterministically) {
  auto tokens = tokenize(model(), "<|im_start|>user\nПривет<|im_end|>\n", Markers::as_tokens);
  ASSERT_TRUE(tokens.has_value());
  auto run = [&] {
    auto ctx = new_context(model(), 2048);
    EXPECT_TRUE(ctx.has_value());
    TokenBatch batch = batch_new(2048);
    EXPECT_TRUE(decode_prompt(*ctx, batch, *tokens).has_value());
    EXPECT_EQ(batch.size(), static_cast<int>(tokens->size()));
    SamplerChain chain;
    chain.add(llama_sampler_init_greedy());
    EXPECT_EQ(chain.size(), 1);
    return chain.sample(*ctx, static_cast<int>(tokens->size()) - 1);
  };
  const llama_token first = run();
  EXPECT_GE(first, 0);
  EXPECT_EQ(run(), first);
}

// Each test runs in its own process, so the variable set here reaches no other.
TEST(DecodeThreads, TheVariableIsTakenOnlyAsAPositiveNumberAndNeverAboveTheCores) {
  const auto usable = static_cast<std::int32_t>(usable_cpu_count());
  const struct {
    const char* value;
    std::int32_t threads;
  } cases[] = {{"1", 1}, {"100000", usable}, {"3", std::min(3, usable)}};
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("ARDIMON_DECODE_THREADS", c.value, 1), 0);
    EXPECT_EQ(decode_thread_count(), c.threads) << '"' << c.value << '"';
    llama_context_params params = llama_context_default_params();
    set_decode_threads(params);
    EXPECT_EQ(params.n_threads, c.threads);
    EXPECT_EQ(params.n_threads_batch, c.threads);
  }
  // Anything else is the machine's own count, which other work may lower.
  const auto cores = std::min(static_cast<std::int32_t>(physical_core_count()), usable);
  for (const char* value : {"0", "-3", "2x", "", "many"}) {
    ASSERT_EQ(setenv("ARDIMON_DECODE_THREADS", value, 1), 0);
    EXPECT_GE(decode_thread_count(), 1) << '"' << value << '"';
    EXPECT_LE(decode_thread_count(), default_decode_threads(cores, std::nullopt))
        << '"' << value << '"';
  }
  ASSERT_EQ(unsetenv("ARDIMON_DECODE_THREADS"), 0);
  llama_context_params params = llama_context_default_params();
  set_decode_threads(params);
  EXPECT_EQ(params.n_threads, params.n_threads_batch);
  EXPECT_LE(params.n_threads_batch, default_decode_threads(cores, std::nullopt));
}

// One core is left to the rest of the machine from four up, and one thread
// fewer goes for each thread of other work already running. Each test runs
// in its own process, so the variable unset here stays set for the others.
TEST(DecodeThreads, TheDefaultLeavesCoresToOtherWork) {
  const struct {
    std::int32_t cores;
    std::optional<unsigned> busy;
    std::int32_t threads;
  } cases[] = {
      {15, std::nullopt, 14}, {15, 0u, 14}, {15, 2u, 12}, {15, 4u, 10}, {15, 13u, 1}, {15, 40u, 1},
      {8, std::nullopt, 7},   {6, 0u, 5},   {4, 1u, 2},   {3, 0u, 3},   {2, 1u, 1},   {2, 0u, 2},
      {1, std::nullopt, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(default_decode_threads(c.cores, c.busy), c.threads)
        << c.cores << " cores, " << (c.busy ? std::to_string(*c.busy) : "?") << " busy";
  }
}

TEST_F(RuntimeTest, ModelSlotIsOneProcessWideHolder) {
  EXPECT_EQ(&model_slot(), &model_slot());
  std::thread other([] { EXPECT_TRUE(model_slot().lock().has_value()); });
  other.join();
}

// Bytes in, text out, over several pushes of one decoder.
struct DecoderCase {
  const char* name;
  std::vector<std::string> pushes;
  std::vector<std::string> expected;
};

class PieceDecoderTable : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(PieceDecoderTable, DecodesStreamingUtf8) {
  PieceDecoder decoder;
  std::vector<std::string> got;
  for (const std::string& bytes : GetParam().pushes) got.push_back(decoder.push(bytes));
  EXPECT_EQ(got, GetParam().expected);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceDecoderTable,
    ::testing::Values(
        DecoderCase{"ascii", {"abc", ""}, {"abc", ""}},
        DecoderCase{"whole_letters", {"Да", "€", "😀"}, {"Да", "€", "😀"}},
        DecoderCase{"letter_split_in_two",
                    {"\xD0",
                     "\x94"
                     "a"},
                    {"", "Дa"}},
        DecoderCase{"emoji_split_in_four", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "😀"}},
        DecoderCase{"stray_continuation",
                    {"a\x80"
                     "b"},
                    {"a" + kFffd + "b"}},
        DecoderCase{"invalid_lead_bytes", {"\xC0\xC1\xF5\xFF"}, {kFffd + kFffd + kFffd + kFffd}},
        DecoderCase{"overlong_three_bytes", {"\xE0\x80\x80"}, {kFffd + kFffd + kFffd}},
        DecoderCase{"surrogate", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}},
        DecoderCase{"above_u10ffff", {"\xF4\x90\x80\x80"}, {kFffd + kFffd + kFffd + kFffd}},
        DecoderCase{"cut_then_new_start", {"\xD0", "b"}, {"", kFffd + "b"}},
        DecoderCase{"cut_then_new_letter", {"\xE2\x82", "Я"}, {"", kFffd + "Я"}},
        DecoderCase{"replacement_passes", {kFffd}, {kFffd}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ardimon
