#include "models/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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
  // When the wait for the current response's head began, once a redirect
  // has ended the one before; the first wait begins at the connection.
  std::optional<Clock::time_point> head_wait_started;
  Clock::time_point head_completed_at;
  Clock::time_point last_header_byte;
  Clock::time_point last_body_byte;
  bool redirect_named = false;  // the current response has a Location header
  // The current response's Content-Range: its first byte and the whole
  // file's length.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range;
  // The progress floor's current window: when it began and what came since.
  Clock::time_point window_started;
  std::uint64_t window_bytes = 0;
  bool head_complete = false;  // the final response's head has ended
  bool body_started = false;
  std::optional<HttpFailure> failure;
};

long response_code(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Redirects are followed by libcurl and interim answers are skipped, so the
// status seen here is the final one; only 200 carries a model or manifest,
// and 206 the rest of one that was asked for.
bool is_good_status(long code, const HttpGetOptions& options) {
  return code == 200 || (code == 206 && options.resume_from != 0);
}

// "bytes START-END/COMPLETE" of a Content-Range header's value.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0, end = 0, complete = 0;
  auto number = [&value](std::uint64_t& out) {
    std::size_t digits = 0;
    out = 0;
    while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) {
      if (digits == 19) return false;
      out = out * 10 + static_cast<std::uint64_t>(value[digits] - '0');
      ++digits;
    }
    value.remove_prefix(digits);
    return digits > 0;
  };
  auto literal = [&value](char c) {
    if (value.empty() || value.front() != c) return false;
    value.remove_prefix(1);
    return true;
  };
  if (!number(start) || !literal('-') || !number(end) || !literal('/') || !number(complete)) {
    return std::nullopt;
  }
  if (start > end || end >= complete) return std::nullopt;
  return std::pair{start, complete};
}

std::string status_text(long code) { return "HTTP status " + std::to_string(code); }

// The announced content length, or nothing when the response has none.
std::optional<std::uint64_t> announced_length(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::expected<void, std::string> resumed_head(Transfer& transfer) {
  if (!transfer.content_range || transfer.content_range->first != transfer.options->resume_from) {
    return std::unexpected(std::string("the server sent another part of the file"));
  }
  return transfer.receiver->on_resumed(transfer.content_range->first,
                                       transfer.content_range->second);
}

// Checks the status and tells the receiver about the head, once.
bool start_body(Transfer& transfer) {
  if (transfer.body_started) return true;
  long code = response_code(transfer.handle);
  if (!is_good_status(code, *transfer.options)) {
    transfer.failure = HttpFailure{HttpFailure::Stage::request, status_text(code)};
    return false;
  }
  auto total = announced_length(transfer.handle).value_or(0);
  auto head = code == 206 ? resumed_head(transfer) : transfer.receiver->on_head(total);
  // Reading back what an earlier attempt got may take a while; that is no
  // silence of the server.
  transfer.last_body_byte = Clock::now();
  transfer.window_started = transfer.last_body_byte;
  if (!head) {
    transfer.failure = HttpFailure{HttpFailure::Stage::receiver, head.error()};
    return false;
  }
  transfer.body_started = true;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

void complete_head(Transfer& transfer, Clock::time_point now) {
  if (transfer.head_complete) return;
  transfer.head_complete = true;
  transfer.head_completed_at = now;
  transfer.window_started = now;
}

// Tells the heads of interim answers and followed redirects from the final
// one, so that waiting for the response a redirect leads to stays a wait
// for a head rather than for body data.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  auto now = Clock::now();
  transfer.last_header_byte = now;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.redirect_named = false;
    transfer.content_range.reset();
    return length;
  }
  if (starts_with_ignoring_case(line, "location:")) transfer.redirect_named = true;
  if (starts_with_ignoring_case(line, "content-range:")) {
    std::string_view value = line.substr(14);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    transfer.content_range = parse_content_range(value);
  }
  if (line != "\r\n" && line != "\n") return length;
  long code = response_code(transfer.handle);
  bool interim = code >= 100 && code <= 199;
  bool redirect = code >= 300 && code <= 399 && transfer.redirect_named;
  if (interim || redirect) {
    transfer.head_wait_started = now;
    return length;
  }
  complete_head(transfer, now);
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer.last_body_byte = Clock::now();
  complete_head(transfer, transfer.last_body_byte);
  if (!start_body(transfer)) return CURL_WRITEFUNC_ERROR;
  if (transfer.options->cancelled && transfer.options->cancelled()) {
    transfer.failure = HttpFailure{HttpFailure::Stage::stopped, kDownloadCancelledText};
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.window_bytes += length;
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

int fail_transfer(Transfer& transfer, HttpFailure::Stage stage, std::string text) {
  transfer.failure = HttpFailure{stage, std::move(text)};
  return 1;
}

// A window of the progress floor that has passed: fails when it brought
// too little, else starts the next one.
bool below_floor(Transfer& transfer, Clock::time_point now) {
  const auto& floor = transfer.options->progress_floor;
  if (!floor || now - transfer.window_started < floor->window) return false;
  if (transfer.window_bytes < floor->bytes) return true;
  transfer.window_started = now;
  transfer.window_bytes = 0;
  return false;
}

// The cancel and the time limits: libcurl's own low-speed limit cannot
// express "no byte for N ms", so the progress callback (called about once a
// second while idle) watches the clock instead.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const HttpGetOptions& options = *transfer.options;
  auto now = Clock::now();
  if (options.cancelled && options.cancelled()) {
    return fail_transfer(transfer, HttpFailure::Stage::stopped, kDownloadCancelledText);
  }
  if (transfer.head_complete && below_floor(transfer, now)) {
    return fail_transfer(transfer, HttpFailure::Stage::stopped,
                         progress_floor_text(*options.progress_floor, transfer.window_bytes));
  }
  if (transfer.head_complete) {
    if (options.body_timeout && now - transfer.head_completed_at > *options.body_timeout) {
      return fail_transfer(transfer, HttpFailure::Stage::body,
                           "body not complete within " + millis_text(*options.body_timeout));
    }
    auto since = std::max(transfer.head_completed_at, transfer.last_body_byte);
    if (now - since <= options.read_timeout) return 0;
    return fail_transfer(transfer, HttpFailure::Stage::body,
                         "no data received for " + millis_text(options.read_timeout));
  }
  if (!transfer.head_wait_started) {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_APPCONNECT_TIME_T, &connected_us);
    if (connected_us <= 0) return 0;  // still connecting: the connect limit applies
    transfer.head_wait_started = transfer.started + std::chrono::microseconds(connected_us);
  }
  if (now - *transfer.head_wait_started <= options.head_timeout) return 0;
  return fail_transfer(transfer, HttpFailure::Stage::request,
                       "no response head within " + millis_text(options.head_timeout));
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
  if (!ok) return std::unexpected(std::string("cannot configure the request"));
  const std::string range = std::to_string(options.resume_from) + "-";
  if (options.resume_from != 0 && !set(handle, CURLOPT_RANGE, range.c_str())) {
    return std::unexpected(std::string("cannot configure the request"));
  }
  if (!options.extra_ca_file) return {};
  auto bundle = trust_bundle(handle, *options.extra_ca_file);
  if (!bundle) return std::unexpected(bundle.error());
  curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
  if (!set(handle, CURLOPT_CAINFO_BLOB, &blob)) {
    return std::unexpected(std::string("cannot use the extra CA file"));
  }
  return {};
}

// A body cut short of its announced length arrives as CURLE_PARTIAL_FILE
// and is left to the receiver's completeness check, which reports it with
// the byte counts. Without an announced length nothing else could tell, so
// there the cut is a body failure.
std::expected<void, HttpFailure> finish(Transfer& transfer, CURLcode code,
                                        const char* error_buffer) {
  if (transfer.failure) return std::unexpected(*transfer.failure);
  bool receiver_judges = code == CURLE_PARTIAL_FILE && announced_length(transfer.handle);
  if (code != CURLE_OK && !receiver_judges) {
    auto stage = transfer.head_complete ? HttpFailure::Stage::body : HttpFailure::Stage::request;
    return std::unexpected(HttpFailure{stage, curl_description(code, error_buffer)});
  }
  if (!start_body(transfer)) return std::unexpected(*transfer.failure);
  return {};
}

// Collects a small body in memory, up to a limit.
class TextReceiver final : public HttpBodyReceiver {
 public:
  explicit TextReceiver(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::expected<void, std::string> on_head(std::uint64_t total) override {
    total_ = total;
    return {};
  }
  std::expected<void, std::string> on_chunk(std::string_view chunk) override {
    if (text_.size() + chunk.size() > max_bytes_) {
      return std::unexpected("body larger than " + std::to_string(max_bytes_) + " bytes");
    }
    text_.append(chunk);
    return {};
  }
  bool complete() const { return total_ == 0 || text_.size() == total_; }
  std::string take() { return std::move(text_); }

 private:
  std::size_t max_bytes_;
  std::uint64_t total_ = 0;
  std::string text_;
};

}  // namespace

std::expected<void, std::string> HttpBodyReceiver::on_resumed(std::uint64_t, std::uint64_t) {
  return std::unexpected(std::string("the server sent a part of the file that was not asked for"));
}

std::string progress_floor_text(const ProgressFloor& floor, std::uint64_t received) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(floor.window).count();
  return "скачивание остановилось: за " + std::to_string(seconds) + " с пришло " +
         std::to_string(received) + " байт, а нужно хотя бы " + std::to_string(floor.bytes);
}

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
  if (!receiver.complete()) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::body, "body shorter than announced"});
  }
  return receiver.take();
}

}  // namespace ardimon
