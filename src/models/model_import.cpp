#include "models/model_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/data_folders.h"
#include "base/durable_write.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "inference/runtime.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "models/model_status.h"
#include "models/sha256.h"

namespace ardimon {
namespace {

constexpr std::size_t kCopyChunkBytes = 1048576;

struct Copied {
  std::string digest;
};

// Copies `source` into `part` (created anew), taking the digest and
// publishing progress as the download does; flushed to the disk at the end.
std::expected<Copied, std::string> copy_into_part(AppState& state,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& part,
                                                  std::uint64_t total) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected("open(" + source.string() + "): " + os_error_text(errno));
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::unexpected("create(" + part.string() + "): " + os_error_text(errno));
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> buffer(kCopyChunkBytes);
  std::uint64_t copied = 0;
  std::uint64_t published = 0;
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("read(" + source.string() + "): " + os_error_text(errno));
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      ssize_t written = ::write(out.get(), chunk.data(), chunk.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        return std::unexpected("write(" + part.string() + "): " + os_error_text(errno));
      }
      digest->update(chunk.substr(0, static_cast<std::size_t>(written)));
      chunk.remove_prefix(static_cast<std::size_t>(written));
    }
    copied += static_cast<std::uint64_t>(got);
    if (copied - published >= kProgressStepBytes || copied == total) {
      const auto percent =
          static_cast<std::uint8_t>(total ? std::min(copied, total) * 100 / total : 0);
      set_model_status(state, ModelStatus::downloading(copied, total, percent));
      published = copied;
    }
  }
  if (int failed = flush_to_disk(out.get()); failed != 0) {
    return std::unexpected("sync(" + part.string() + "): " + os_error_text(failed));
  }
  return Copied{digest->finish_hex()};
}

std::expected<std::uint64_t, std::string> checked_source_size(const std::filesystem::path& source) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) {
    return std::unexpected(std::string(kNotGgufText) + ": " + source.string() +
                           (ec ? ": " + os_error_text(ec) : std::string(" is not a file")));
  }
  const std::uintmax_t size = std::filesystem::file_size(source, ec);
  if (ec) return std::unexpected("stat(" + source.string() + "): " + os_error_text(ec));
  if (auto readable = check_gguf_metadata(source); !readable) {
    return std::unexpected(std::string(kNotGgufText) + ": " + readable.error());
  }
  return static_cast<std::uint64_t>(size);
}

std::expected<void, std::string> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t needed) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir, ec);
  if (ec) return {};  // unknown: the copy itself will tell
  if (space.available >= needed) return {};
  return std::unexpected(disk_space_text(needed, space.available));
}

// The model that was loaded before, loaded again from its installed file.
void load_installed_again(ModelServices& services, ModelTier tier, LlamaModelPtr& slot) {
  auto file = find_local_model(services.env, tier);
  if (!file) return;
  if (auto model = load_model_file(*file)) slot = std::move(*model);
}

}  // namespace

std::expected<void, std::string> import_model_file(ModelServices& services,
                                                   const std::filesystem::path& source) {
  auto size = checked_source_size(source);
  if (!size) return std::unexpected(size.error());
  const ModelTier tier = resolve_tier(services.env);
  auto final_path = model_file_path(services.env, tier);
  if (!final_path) return std::unexpected(std::string("cannot resolve AppLocalData path"));
  auto data = services.env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  if (auto folder = create_data_folder(*data, "models"); !folder) {
    return std::unexpected(folder.error());
  }
  if (auto space = check_free_space(final_path->parent_path(), *size); !space) return space;
  std::filesystem::path part = *final_path;
  part.replace_extension(".gguf.part");

  auto slot = model_slot().lock();
  if (!slot) return std::unexpected(slot.error());
  const ModelStatus before = get_model_status(services.state);
  const bool was_loaded = static_cast<bool>(**slot);
  std::error_code ec;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::filesystem::remove(part, ec);
    set_model_status(services.state, before);
    return std::unexpected(std::move(text));
  };

  set_model_status(services.state, ModelStatus::downloading(0, *size, 0));
  auto copied = copy_into_part(services.state, source, part, *size);
  if (!copied) return fail(copied.error());

  set_model_status(services.state, ModelStatus::loading());
  (*slot)->reset();
  auto model = load_model_file(part);
  if (!model) {
    if (was_loaded) load_installed_again(services, tier, **slot);
    return fail(model.error());
  }
  if (std::rename(part.c_str(), final_path->c_str()) != 0) {
    std::string text =
        "rename(" + part.string() + " -> " + final_path->string() + "): " + os_error_text(errno);
    model->reset();
    if (was_loaded) load_installed_again(services, tier, **slot);
    return fail(std::move(text));
  }
  flush_directory(final_path->parent_path());
  const std::string name = source.filename().string();
  write_marker(services.env, tier, usable_file_name(name) ? name : default_file_name(tier),
               copied->digest);
  **slot = std::move(*model);
  after_model_loaded(services);
  set_model_status(services.state, ModelStatus::ready());
  return {};
}

void import_model_file_async(ModelServices& services, std::filesystem::path source,
                             CommandReply reply) {
  services.state.stops.interrupt();
  services.pool.spawn_with_result<std::expected<void, std::string>>(
      [&services, source = std::move(source)] { return import_model_file(services, source); },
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
