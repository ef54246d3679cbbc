#include "models/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace ardimon {

namespace {

using Clock = std::chrono::steady_clock;

// Trust used when libcurl does not name its own default bundle.
constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read CA file " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read CA file " + file.string());
  return text;
}

// CURLOPT_CAINFO_BLOB replaces the default bundle, so the extra
// certificates are appended to the system bundle rather than set alone.
std::expected<std::string, std::string> trust_bundle(CURL* handle,
                                                     const std::filesystem::path& extra) {
  char* default_bundle = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_bundle);
  std::filesystem::path system_bundle = default_bundle ? default_bundle : kFallbackCaBundle;
  std::string bundle;
  if (auto system_text = read_whole_file(system_bundle)) bundle = std::move(*system_text);
  auto extra_text = read_whole_file(extra);
  if (!extra_text) return std::unexpected(extra_text.error());
  bundle += "\n";
  bundle += *extra_text;
  return bundle;
}

// Everything one transfer's callbacks share.
struct Transfer {
  CURL* handle = nullptr;
  HttpBodyReceiver* receiver = nullptr;
  const HttpGetOptions* options = nullptr;
  Clock::time_point started;
  Clock::time_point last_header_byte;
  Clock::time_point last_body_byte;
  bool head_complete = false;
  bool body_started = false;
  std::optional<HttpFailure> failure;
};

long response_code(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_error_status(long code) { return code >= 400 && code <= 599; }

std::string status_text(long code) { return "HTTP status " + std::to_string(code); }

std::uint64_t announced_length(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length < 0 ? 0 : static_cast<std::uint64_t>(length);
}

// Checks the status and tells the receiver about the head, once.
bool start_body(Transfer& transfer) {
  if (transfer.body_started) return true;
  long code = response_code(transfer.handle);
  if (is_error_status(code)) {
    transfer.failure = HttpFailure{HttpFailure::Stage::request, status_text(code)};
    return false;
  }
  if (auto head = transfer.receiver->on_head(announced_length(transfer.handle)); !head) {
    transfer.failure = HttpFailure{HttpFailure::Stage::receiver, head.error()};
    return false;
  }
  transfer.body_started = true;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer.last_header_byte = Clock::now();
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") transfer.head_complete = true;
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer.last_body_byte = Clock::now();
  if (!start_body(transfer)) return CURL_WRITEFUNC_ERROR;
  for (size_t offset = 0; offset < length; offset += kDownloadChunkBytes) {
    std::string_view chunk(data + offset, std::min(kDownloadChunkBytes, length - offset));
    if (auto written = transfer.receiver->on_chunk(chunk); !written) {
      transfer.failure = HttpFailure{HttpFailure::Stage::receiver, written.error()};
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

std::string millis_text(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

// The per-wait limits: libcurl's own low-speed limit cannot express "no
// byte for N ms", so the progress callback watches the clock instead.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (transfer.head_complete) {
    auto since = std::max(transfer.last_header_byte, transfer.last_body_byte);
    if (now - since <= transfer.options->read_timeout) return 0;
    transfer.failure =
        HttpFailure{HttpFailure::Stage::body,
                    "no data received for " + millis_text(transfer.options->read_timeout)};
    return 1;
  }
  curl_off_t connected_us = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_APPCONNECT_TIME_T, &connected_us);
  if (connected_us <= 0) return 0;  // still connecting: the connect limit applies
  auto waiting_since = std::max(transfer.started + std::chrono::microseconds(connected_us),
                                transfer.last_header_byte);
  if (now - waiting_since <= transfer.options->head_timeout) return 0;
  transfer.failure =
      HttpFailure{HttpFailure::Stage::request,
                  "no response head within " + millis_text(transfer.options->head_timeout)};
  return 1;
}

std::string curl_description(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

std::expected<void, std::string> configure(CURL* handle, const std::string& url,
                                           const HttpGetOptions& options, Transfer& transfer,
                                           char* error_buffer) {
  bool ok =
      set(handle, CURLOPT_URL, url.c_str()) && set(handle, CURLOPT_NOSIGNAL, 1L) &&
      set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
      set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
      set(handle, CURLOPT_FOLLOWLOCATION, 1L) && set(handle, CURLOPT_MAXREDIRS, 10L) &&
      set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
      set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) &&
      set(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunkBytes)) &&
      set(handle, CURLOPT_ERRORBUFFER, error_buffer) &&
      set(handle, CURLOPT_HEADERFUNCTION, on_header) &&
      set(handle, CURLOPT_HEADERDATA, &transfer) && set(handle, CURLOPT_WRITEFUNCTION, on_write) &&
      set(handle, CURLOPT_WRITEDATA, &transfer) &&
      set(handle, CURLOPT_XFERINFOFUNCTION, on_progress) &&
      set(handle, CURLOPT_XFERINFODATA, &transfer) && set(handle, CURLOPT_NOPROGRESS, 0L);
  if (ok && options.total_timeout) {
    ok = set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  if (!ok) return std::unexpected(std::string("cannot configure the request"));
  if (!options.extra_ca_file) return {};
  auto bundle = trust_bundle(handle, *options.extra_ca_file);
  if (!bundle) return std::unexpected(bundle.error());
  curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
  if (!set(handle, CURLOPT_CAINFO_BLOB, &blob)) {
    return std::unexpected(std::string("cannot use the extra CA file"));
  }
  return {};
}

// A body cut short of its announced length arrives as CURLE_PARTIAL_FILE;
// the receiver's completeness check reports it with the byte counts.
std::expected<void, HttpFailure> finish(Transfer& transfer, CURLcode code,
                                        const char* error_buffer) {
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) {
    auto stage = transfer.body_started ? HttpFailure::Stage::body : HttpFailure::Stage::request;
    return std::unexpected(HttpFailure{stage, curl_description(code, error_buffer)});
  }
  if (!start_body(transfer)) return std::unexpected(*transfer.failure);
  return {};
}

// Collects a small body in memory, up to a limit.
class TextReceiver final : public HttpBodyReceiver {
 public:
  explicit TextReceiver(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::expected<void, std::string> on_head(std::uint64_t) override { return {}; }
  std::expected<void, std::string> on_chunk(std::string_view chunk) override {
    if (text_.size() + chunk.size() > max_bytes_) {
      return std::unexpected("body larger than " + std::to_string(max_bytes_) + " bytes");
    }
    text_.append(chunk);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  std::size_t max_bytes_;
  std::string text_;
};

}  // namespace

void init_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<void, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options,
                                          HttpBodyReceiver& receiver) {
  init_http();
  EasyHandle handle(curl_easy_init());
  if (!handle)
    return std::unexpected(HttpFailure{HttpFailure::Stage::client, "curl_easy_init failed"});
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.receiver = &receiver;
  transfer.options = &options;
  if (auto configured = configure(handle.get(), url, options, transfer, error_buffer);
      !configured) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::client, configured.error()});
  }
  transfer.started = Clock::now();
  CURLcode code = curl_easy_perform(handle.get());
  return finish(transfer, code, error_buffer);
}

std::expected<std::string, HttpFailure> http_get_text(const std::string& url,
                                                      const HttpGetOptions& options,
                                                      std::size_t max_bytes) {
  TextReceiver receiver(max_bytes);
  auto got = http_get(url, options, receiver);
  if (!got) return std::unexpected(got.error());
  return receiver.take();
}

}  // namespace ardimon
