#include "models/model_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/data_folders.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "inference/model_file_check.h"
#include "inference/runtime.h"
#include "inference/speculative.h"
#include "models/catalogue.h"
#include "models/model_status.h"
#include "models/model_trial.h"
#include "models/part_file.h"
#include "models/sha256.h"
#include "rag/builtin_texts.h"
#include "rag/embeddings.h"
#include "rag/knowledge_bounds.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunkBytes = 1048576;

// The name the marker keeps to show the user: the source file's own, in
// any script, when it is one line of UTF-8 ending in ".gguf"; else the
// tier's file name.
std::string shown_file_name(const fs::path& source, ModelTier tier) {
  const std::string name = source.filename().string();
  const bool one_line =
      std::ranges::none_of(name, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
  if (name.size() <= 5 || !name.ends_with(".gguf") || !one_line || repair_utf8(name) != name ||
      remove_control_characters(name) != name) {
    return default_file_name(tier);
  }
  return name;
}

std::unexpected<std::string> refused(const char* sentence, const std::string& detail) {
  return std::unexpected(std::string(sentence) + ": " + detail);
}

const char* access_sentence(int error) {
  if (error == EACCES || error == EPERM) return kNoAccessText;
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
    return kNoSuchFileText;
  }
  return kNoAccessText;
}

const char* not_gguf_sentence(const fs::path& source) {
  std::string extension = source.extension().string();
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".gguf" ? kNamedLikeModelText : kNotGgufText;
}

// The source is a readable regular file; its size.
std::expected<std::uint64_t, std::string> checked_source(const fs::path& source) {
  const std::string& bytes = source.native();
  if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos) {
    return refused(kNoSuchFileText, "the path has a NUL byte at " + std::to_string(nul));
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    const int error = errno;
    return refused(access_sentence(error),
                   "stat(" + source.string() + "): " + os_error_text(error));
  }
  if (S_ISDIR(info.st_mode)) return refused(kFolderText, source.string() + " is a folder");
  if (!S_ISREG(info.st_mode)) {
    return refused(not_gguf_sentence(source), source.string() + " is not a file");
  }
  UniqueFd readable(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable) {
    const int error = errno;
    return refused(access_sentence(error),
                   "open(" + source.string() + "): " + os_error_text(error));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// source: the file the user chose, whose name decides how a file that is
// no GGUF is spoken of.
std::unexpected<std::string> refused(const ModelFileProblem& problem, const fs::path& source) {
  switch (problem.fault) {
    case ModelFileFault::not_gguf:
      return refused(not_gguf_sentence(source), problem.detail);
    case ModelFileFault::damaged:
      return refused(kDamagedModelText, problem.detail);
    case ModelFileFault::not_chat_model:
      return refused(kNotChatModelText, problem.detail);
    case ModelFileFault::embedding_model:
      return refused(kEmbeddingModelText, problem.detail);
    case ModelFileFault::not_embedding_model:
      return refused(kNotEmbeddingModelText, problem.detail);
    case ModelFileFault::stops_loader:
      return refused(kModelStopsLoaderText, problem.detail);
    case ModelFileFault::untried:
      return refused(kModelUntriedText, problem.detail);
  }
  return refused(not_gguf_sentence(source), problem.detail);
}

// What the header tells of the kind of model, before anything is copied.
std::expected<void, std::string> check_kind(const GgufSummary& summary, ImportSlot slot) {
  const std::string model = summary.architecture + " model";
  if (slot == ImportSlot::embedding) {
    if (!summary.has_vocabulary) return refused(kNotEmbeddingModelText, model + ", no vocabulary");
    if (!summary.pools_output) {
      return refused(kNotEmbeddingModelText, model + " that pools no embedding");
    }
    return {};
  }
  if (summary.pools_output) return refused(kEmbeddingModelText, model + " that pools its output");
  if (!summary.has_vocabulary) return refused(kNotChatModelText, model + ", no vocabulary");
  return {};
}

std::expected<void, std::string> check_memory(const Env& env, std::uint64_t size) {
  const auto memory = env.installed_memory_bytes();
  if (!memory) return {};  // unknown: the load itself will tell
  if (size <= *memory / 100 * kMostMemoryPercent) return {};
  return refused(kTooBigForMemoryText, "the file has " + std::to_string(size) +
                                           " bytes, the computer " + std::to_string(*memory));
}

// Copies `source` into `part` through the one ".part" writer the downloads
// use, publishing copying statuses to `progress` if given; flushed to the
// disk at the end.
std::expected<std::string, std::string> copy_into_part(AppState* progress, const fs::path& source,
                                                       const fs::path& part, std::uint64_t total) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected("open(" + source.string() + "): " + os_error_text(errno));
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  PartFile body(part, std::move(*digest), progress, true);
  if (auto opened = body.on_head(total); !opened) return std::unexpected(opened.error());
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("read(" + source.string() + "): " + os_error_text(errno));
    if (got == 0) break;
    auto written = body.on_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!written) return std::unexpected(written.error());
  }
  std::string hex = body.finish_digest();
  if (auto flushed = body.flush(); !flushed) return std::unexpected(flushed.error());
  return hex;
}

// The copy of `source` tried in a child process the way its slot will use
// it, and only then loaded here.
std::expected<LlamaModelPtr, std::string> load_and_try(const Env& env, const fs::path& source,
                                                       const fs::path& part, ImportSlot slot) {
  const ModelRole role = slot == ImportSlot::chat ? ModelRole::chat : ModelRole::embedding;
  if (auto tried = try_new_model_file(env, part, role); !tried) {
    return refused(tried.error(), source);
  }
  LoadSentinel loading(env, part, role);
  auto model = slot == ImportSlot::chat ? load_model_file(part) : load_model_file_cpu_only(part);
  if (!model) return refused(kDamagedModelText, model.error());
  return model;
}

struct Destination {
  fs::path file;
  std::optional<fs::path> marker;  // chat slot only
  ModelTier tier = ModelTier::small;
};

std::expected<Destination, std::string> destination(const Env& env, ImportSlot slot) {
  if (slot == ImportSlot::embedding) {
    auto file = embed_model_path(env);
    if (!file) return std::unexpected(std::string("cannot resolve AppLocalData path"));
    return Destination{*file, std::nullopt};
  }
  const ModelTier tier = resolve_tier(env);
  auto file = model_file_path(env, tier);
  auto marker = marker_path(env, tier);
  if (!file || !marker) return std::unexpected(std::string("cannot resolve AppLocalData path"));
  return Destination{*file, *marker, tier};
}

}  // namespace

std::expected<void, std::string> import_model_file(ModelServices& services, const fs::path& source,
                                                   ImportSlot slot) {
  auto size = checked_source(source);
  if (!size) return std::unexpected(size.error());
  auto summary = read_gguf_summary(source);
  if (!summary) return refused(summary.error(), source);
  if (auto kind = check_kind(*summary, slot); !kind) return kind;
  if (auto memory = check_memory(services.env, summary->file_size); !memory) return memory;
  auto data = services.env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  if (auto folder = create_data_folder(*data, "models"); !folder) {
    return std::unexpected(folder.error());
  }

  // A generation or a download holds the model lock; they are asked to stop
  // only for a file that has passed the checks above. The user's own file
  // wins over a download, which may be stuck.
  services.state.stops.interrupt();
  services.downloads.cancel_running();
  auto slot_lock = model_slot().lock();
  if (!slot_lock) return std::unexpected(slot_lock.error());
  // Under the lock, so that a size switch cannot land between choosing the
  // file and replacing the loaded model.
  auto target = destination(services.env, slot);
  if (!target) return std::unexpected(target.error());
  const fs::path part = part_path(target->file);
  // No download runs under the lock: one that was running was cancelled.
  ModelStatus before = get_model_status(services.state);
  if (before.state == ModelStatus::State::downloading) {
    before = ModelStatus::failed(kDownloadCancelledText);
  }
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(part, ec);
    set_model_status(services.state, before);
    return std::unexpected(std::move(text));
  };

  // The chat model's status tells of its own replacement only; the
  // embedding model is small and installed without a word.
  const bool chat = slot == ImportSlot::chat;
  auto digest = copy_into_part(chat ? &services.state : nullptr, source, part, *size);
  if (!digest) return fail(digest.error());
  // The working model stays loaded until the copy has passed.
  if (chat) set_model_status(services.state, ModelStatus::loading());
  auto model = load_and_try(services.env, source, part, slot);
  if (!model) return fail(model.error());

  std::optional<MarkerWrite> marker;
  if (target->marker) {
    const LocalModel record{std::string(tier_text(target->tier)),
                            shown_file_name(source, target->tier), *digest, true};
    marker = MarkerWrite{*target->marker, marker_text(record)};
  }
  if (auto installed = install_part(part, target->file, marker); !installed) {
    return fail(installed.error());
  }
  if (slot == ImportSlot::embedding) {
    // A loaded embedding model keeps serving until the next start; its
    // vectors belong to it.
    model->reset();
    if (!is_embedding_model_loaded()) {
      LoadSentinel loading(services.env, target->file, ModelRole::embedding);
      load_embedding_model(services.env, target->file);
    }
    return {};
  }
  **slot_lock = std::move(*model);
  load_draft_for((**slot_lock).get(), draft_model_for(services.env, resolve_tier(services.env)),
                 services.env.installed_memory_bytes());
  after_model_loaded(services);
  set_model_status(services.state, ModelStatus::ready());
  return {};
}

void import_model_file_async(ModelServices& services, fs::path source, ImportSlot slot,
                             CommandReply reply) {
  services.pool.spawn_with_result<std::expected<void, std::string>>(
      [&services, source = std::move(source), slot] {
        return import_model_file(services, source, slot);
      },
      [reply =
           std::move(reply)](std::expected<std::expected<void, std::string>, std::string> done) {
        if (!done) {
          reply(std::unexpected(std::move(done.error())));
          return;
        }
        reply(std::move(*done));
      });
}

}  // namespace ardimon
