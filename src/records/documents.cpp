#include "records/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/data_folders.h"
#include "base/durable_write.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "records/utf8.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Documents hold the user's name, address and conversations: owner only.
constexpr mode_t kDocumentMode = 0600;

std::string failure(std::string_view operation, const std::string& subject, int errnum) {
  return std::string(operation) + "(" + subject + "): " + os_error_text(errnum);
}

// Reads everything from `fd`. Returns 0 or errno.
int read_all(int fd, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Writes all of `text`, resuming after partial writes. Returns 0 or errno.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

// A failed write removes what it left, so a full disk does not stay full
// because of a half-written copy. fchmod covers a leftover file from an
// older version, whose mode O_CREAT would keep.
std::expected<void, std::string> write_file_durably(const fs::path& tmp, std::string_view text) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDocumentMode));
  if (!fd) {
    const int error = errno;
    return std::unexpected(failure("write", tmp.string(), error));
  }
  ::fchmod(fd.get(), kDocumentMode);
  int error = write_all(fd.get(), text);
  if (error == 0) error = flush_to_disk(fd.get());
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure("write", tmp.string(), error));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_text_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    return std::unexpected(failure("read", path.string(), error));
  }
  std::string text;
  if (const int error = read_all(fd.get(), text); error != 0) {
    return std::unexpected(failure("read", path.string(), error));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected("read(" + path.string() + "): " + kInvalidUtf8Text);
  }
  return text;
}

std::string_view document_file_name(DocumentName name) {
  switch (name) {
    case DocumentName::settings:
      return "settings.json";
    case DocumentName::conversations:
      return "conversations.json";
    case DocumentName::profile:
      return "profile.json";
  }
  return "settings.json";
}

std::expected<fs::path, std::string> document_path(const Env& env, DocumentName name) {
  auto dir = env.data_dir();
  if (!dir) return std::unexpected("cannot resolve AppLocalData path: " + dir.error());
  return *dir / document_file_name(name);
}

std::expected<std::string, std::string> read_document(const Env& env, DocumentName name) {
  auto path = document_path(env, name);
  if (!path) return std::unexpected(path.error());
  auto text = read_text_file(*path);
  if (!text) return std::unexpected(text.error());
  return text->value_or(std::string());
}

std::expected<void, std::string> write_document(const Env& env, DocumentName name,
                                                std::string_view text) {
  auto path = document_path(env, name);
  if (!path) return std::unexpected(path.error());
  const fs::path directory = path->parent_path();
  if (auto made = create_data_folder(directory); !made) return std::unexpected(made.error());
  const fs::path tmp = path->string() + ".tmp";
  if (auto written = write_file_durably(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int error = errno;
    return std::unexpected(failure("rename", tmp.string() + " -> " + path->string(), error));
  }
  flush_directory(directory);
  return {};
}

std::optional<std::string> read_document_quietly(const Env& env, DocumentName name) {
  auto path = document_path(env, name);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace ardimon
