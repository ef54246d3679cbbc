// Trying a model file in a child process before this one loads it: the
// child (ardimon-backend-probe --trial) loads the file the way its slot will
// and runs check_chat_model or check_embedding_model on it. llama.cpp ends
// the process on some malformed files (a failed GGML_ASSERT aborts), so a
// file that would end the program ends only the child, and is refused.
//
// Thread contract: trial_in_child_process blocks until the child has ended
// (or its time limit has passed and it was killed); it may run on several
// threads at once. run_trial is the child's side and loads into the calling
// process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "inference/model_file_check.h"

namespace ardimon {

enum class ModelRole { chat, embedding };

// The program that runs trials; it lives beside the app's own programs.
inline constexpr const char* kTrialProgramName = "ardimon-backend-probe";

// A real model loads and decodes a token in seconds; a child still busy
// after this long is stuck on the file.
inline constexpr std::chrono::seconds kTrialTimeLimit{600};

struct TrialProgram {
  std::filesystem::path program;
  std::optional<std::filesystem::path> backends;  // llama.cpp's backend folder, if loadable
  std::chrono::milliseconds limit = kTrialTimeLimit;
};

// kTrialProgramName in the running program's own folder, or nothing when
// that folder cannot be found.
std::optional<std::filesystem::path> trial_program_path();

// Starts `program` on `model` and waits for its verdict. A file the child
// refused gives the child's problem; a child that ended without a verdict
// (killed by a signal, aborted, out of time) gives ModelFileFault::
// stops_loader with what it wrote to its standard error last.
std::expected<void, ModelFileProblem> trial_in_child_process(const TrialProgram& program,
                                                             const std::filesystem::path& model,
                                                             ModelRole role);

// The child's side: loads `model` as `role` loads it (the chat model with
// GPU offload first, the embedding model on the CPU) and checks it.
std::expected<void, ModelFileProblem> run_trial(const std::filesystem::path& model, ModelRole role);

// The child's one line of verdict on standard output, and its reading.
std::string trial_verdict_line(const std::expected<void, ModelFileProblem>& verdict);
std::optional<std::expected<void, ModelFileProblem>> read_trial_verdict(const std::string& output);

}  // namespace ardimon
