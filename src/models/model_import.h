// Installing a model file the user already has, as the chat model of the
// current tier or as the embedding model: the file is checked for what it is
// before anything is touched (the path, the GGUF header read once, the
// kind of model, the memory it needs), copied through a ".part" file
// (copying statuses published, SHA-256 taken while copying), loaded beside
// the working model and tried (a one-token decode, or embedding), and only
// then installed with its marker and put in place of the working model.
//
// Thread contract: import_model_file blocks (it copies gigabytes and holds
// the model lock from the copy to the end); run it on a worker thread, as
// the async variant does. A failed import leaves the installed file, its
// marker and the loaded model as they were, and publishes the status that
// was shown before.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "models/model_lifecycle.h"

namespace ardimon {

// Every failure text begins with one of these sentences (or with
// disk_space_text's), then ": " and the English detail.
inline constexpr const char* kNoSuchFileText = "Файл не найден";
inline constexpr const char* kFolderText = "Это папка, а не файл";
inline constexpr const char* kNoAccessText = "Нет доступа к файлу";
inline constexpr const char* kNotGgufText = "Это не файл модели GGUF";
// The same for a file whose name already ends in ".gguf": its name is not
// what is wrong, so the page does not ask for a ".gguf" file.
inline constexpr const char* kNamedLikeModelText = "Файл назван как модель, но это не модель GGUF";
inline constexpr const char* kDamagedModelText = "Файл модели обрезан или повреждён";
inline constexpr const char* kNotChatModelText = "Это не модель для ответов";
// Offered as the chat model: the page offers the embedding slot instead.
inline constexpr const char* kEmbeddingModelText = "Это модель для поиска по смыслу";
inline constexpr const char* kNotEmbeddingModelText = "Это не модель для поиска по смыслу";
inline constexpr const char* kTooBigForMemoryText =
    "Модель слишком большая для памяти этого компьютера";

enum class ImportSlot { chat, embedding };

// A model needs about its file's size in memory, beside the system and the
// rest of the program: a file above this share of the installed memory is
// refused.
inline constexpr unsigned kMostMemoryPercent = 75;

std::expected<void, std::string> import_model_file(ModelServices& services,
                                                   const std::filesystem::path& source,
                                                   ImportSlot slot = ImportSlot::chat);

// import_model_file on the worker pool; `reply` gets its outcome there.
void import_model_file_async(ModelServices& services, std::filesystem::path source, ImportSlot slot,
                             CommandReply reply);

}  // namespace ardimon
