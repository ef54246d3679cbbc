// Blocking HTTPS GET over libcurl: one easy handle per request, HTTPS only
// (also for every redirect), peer and host always verified, and time limits
// for the connection, the final response's head, each wait for body data and
// optionally the whole body, a floor under the body's progress, and a
// cancel the caller may pull at any time. Only a final status of 200 counts as a
// response, and 206 for a request that asked for a range. The body is handed on in chunks of at
// most kDownloadChunkBytes as it arrives; nothing is buffered here.
//
// Thread contract: call init_http() once on the main thread before any other
// thread starts; after that http_get may run on any number of threads at
// once (each call has its own handle). A receiver is used by one call only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ardimon {

// Largest chunk handed to a receiver at once.
inline constexpr std::size_t kDownloadChunkBytes = 65536;

// The least a body must bring over every window of time once its head has
// come: a server that keeps the connection alive with a byte now and then
// never trips the wait for data, but falls below this.
struct ProgressFloor {
  std::chrono::milliseconds window{60000};
  std::uint64_t bytes = 65536;
};

// Sets up libcurl's global state. Safe to call more than once.
void init_http();

struct HttpGetOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for the final response's head once the connection is up;
  // a redirect starts the wait again for the response it leads to.
  std::chrono::milliseconds head_timeout{30000};
  // Longest single wait for more body data.
  std::chrono::milliseconds read_timeout{30000};
  // Limit on the whole body from the end of the head, when given.
  std::optional<std::chrono::milliseconds> body_timeout;
  // Certificates trusted in addition to the system's own.
  std::optional<std::filesystem::path> extra_ca_file;
  // When not 0, the body is asked for from this byte on (a Range request).
  // A server that answers with that part (206) hands it to on_resumed; one
  // that ignores the range (200) hands the whole body to on_head.
  std::uint64_t resume_from = 0;
  std::optional<ProgressFloor> progress_floor;
  // Asked about once a second and at every chunk; true ends the request.
  std::function<bool()> cancelled;
};

// The texts of a request ended by `cancelled` and by the progress floor.
inline constexpr const char* kDownloadCancelledText =
    "скачивание отменено: его сменило другое действие с моделью";
std::string progress_floor_text(const ProgressFloor& floor, std::uint64_t received);

// Where a request went wrong, and the client's (or the receiver's) text.
struct HttpFailure {
  enum class Stage {
    client,    // the request could not be set up
    request,   // no response, or a final status other than 200
    body,      // the body failed, stalled or was cut off after the head
    receiver,  // the receiver refused; `text` is its own full failure text
    stopped,   // cancelled, or below the progress floor; `text` is the full text
  };
  Stage stage;
  std::string text;
};

// Takes the body of a successful response.
class HttpBodyReceiver {
 public:
  virtual ~HttpBodyReceiver() = default;
  // Called once before any chunk, also for an empty body. `total` is the
  // announced content length, 0 when the response announces none.
  virtual std::expected<void, std::string> on_head(std::uint64_t total) = 0;
  // Called instead of on_head when a resumed request gets its part: the
  // body starts at byte `start` of a file of `complete` bytes.
  virtual std::expected<void, std::string> on_resumed(std::uint64_t start, std::uint64_t complete);
  virtual std::expected<void, std::string> on_chunk(std::string_view chunk) = 0;
};

// GETs `url` and streams the body into `receiver`. A body that ends before
// its announced length is not a failure here: the receiver, which knows the
// length from on_head and what it got, judges completeness. A body without
// an announced length that ends early (a chunked body cut off, a TLS
// connection closed without its closing message) is a body failure.
std::expected<void, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options,
                                          HttpBodyReceiver& receiver);

// GETs a small text document whole. Bodies over `max_bytes`, and bodies
// shorter than announced, fail as a body failure, so a wrong address cannot
// make the program swallow a huge file nor a cut one pass for whole.
std::expected<std::string, HttpFailure> http_get_text(const std::string& url,
                                                      const HttpGetOptions& options,
                                                      std::size_t max_bytes);

}  // namespace ardimon
