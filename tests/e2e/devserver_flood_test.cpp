// The development server under a flood from another local process: huge
// bodies from callers without the token, connections that trickle their
// head or send nothing at all. Real requests must go on being answered, and
// the server's memory must not follow what strangers send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "devserver_harness.h"

namespace ardimon::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kNoModelServer{"--model-server", "https://127.0.0.1:9/"};
constexpr std::uint64_t kMiB = 1048576;

// The process's peak resident memory so far, from /proc (VmHWM, in bytes).
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    std::uint64_t kib = 0;
    if (key == "VmHWM:" && status >> kib) return kib * 1024;
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// The status line of the reply on `fd`, or "" when none comes.
std::string status_line(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string line;
  char byte = 0;
  while (line.size() < 200 && ::recv(fd, &byte, 1, 0) == 1 && byte != '\r') line += byte;
  return line;
}

// Sends `bytes` zero bytes as far as the server takes them.
void push_zeros(int fd, std::uint64_t bytes) {
  const std::string chunk(kMiB, '\0');
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

// Sends 1 MiB chunks of zero bytes, `bytes` in all, as far as the server
// takes them.
void push_chunks(int fd, std::uint64_t bytes) {
  const std::string chunk = "100000\r\n" + std::string(kMiB, '\0') + "\r\n";
  for (std::uint64_t sent = 0; sent < bytes; sent += kMiB) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

const std::string kLengthHeader = "Content-Length: " + std::to_string(512 * kMiB) + "\r\n";

class DevServerFloodTest : public ::testing::Test {
 protected:
  std::string head(const std::string& extra, const std::string& framing = kLengthHeader) const {
    return "POST /invoke/save_settings HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(server.port()) + "\r\nContent-Type: application/json\r\n" + extra +
           framing + "\r\n";
  }

  TempHome home;
  DevServer server{home.path(), kNoModelServer};
};

// A stranger's 512 MiB body is refused on its head alone; the token's
// holder gets 413 for a body over the limit, and 411 for a body in chunks
// (whose size the head does not tell). None lands in memory.
TEST_F(DevServerFloodTest, HugeBodiesAreRefusedWithoutTheServersMemoryFollowing) {
  const std::string token = "Authorization: Bearer " + server.token() + "\r\n";
  struct Case {
    const char* label;
    std::string extra_headers;
    std::string framing;
    std::string status;
  } cases[] = {
      {"without the token", "", kLengthHeader, "HTTP/1.1 401 Unauthorized"},
      {"with the token, over the limit", token, kLengthHeader, "HTTP/1.1 413 Payload Too Large"},
      {"with the token, in chunks", token, "Transfer-Encoding: chunked\r\n",
       "HTTP/1.1 411 Length Required"},
  };
  ASSERT_TRUE(server.invoke("get_model_status").ok());
  const std::uint64_t before = peak_memory(server.pid());
  ASSERT_GT(before, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    const std::string request = head(c.extra_headers, c.framing);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const bool chunked = c.framing != kLengthHeader;
    std::thread pusher([&fd, chunked] {
      if (chunked) {
        push_chunks(fd.get(), 512 * kMiB);
      } else {
        push_zeros(fd.get(), 512 * kMiB);
      }
    });
    EXPECT_EQ(status_line(fd.get()), c.status);
    ::shutdown(fd.get(), SHUT_RDWR);
    pusher.join();
  }
  // The kernel's resident counts are kept per thread and summed lazily, so
  // a later reading may come out a few pages below an earlier one: no growth.
  const std::uint64_t after = peak_memory(server.pid());
  const std::uint64_t growth = after > before ? after - before : 0;
  std::cout << "[ figures  ] peak memory growth: " << growth / kMiB << " MiB\n";
  EXPECT_LT(growth, 100 * kMiB);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  EXPECT_TRUE(server.invoke("get_model_status").ok());
}

// Holds `count` connections to the server open for a while, each either
// silent or sending one more header line every 300 ms, and says whether it
// is still holding them.
class Pressure {
 public:
  Pressure(int port, int count, bool trickle) {
    for (int i = 0; i < count; ++i) {
      UniqueFd fd = connect_to(port);
      if (!fd) break;
      if (trickle) {
        const std::string start =
            "POST /invoke/get_model_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\n";
        ::send(fd.get(), start.data(), start.size(), MSG_NOSIGNAL);
      }
      connections_.push_back(std::move(fd));
    }
    holder_ = std::thread([this, trickle] {
      // A generous bound only ends a broken run; it is not a timing claim.
      for (int round = 0; round < 100 && !released_.load(); ++round) {
        std::this_thread::sleep_for(300ms);
        if (!trickle) continue;
        for (const auto& fd : connections_) {
          ::send(fd.get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      holding_.store(false);
    });
  }
  ~Pressure() {
    released_.store(true);
    holder_.join();
  }
  std::size_t opened() const { return connections_.size(); }
  bool holding() const { return holding_.load(); }

 private:
  std::vector<UniqueFd> connections_;
  std::atomic<bool> released_{false};
  std::atomic<bool> holding_{true};
  std::thread holder_;
};

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A real command is answered while the flood is still going on, not after
// it: the flooding connections hold no thread the command needs.
// 32 bodies of 60 MiB at once, each under the limit: the server reads a
// few at a time (the others get 503 on their heads), so its memory stays
// well below the 1.9 GiB they declare together.
TEST_F(DevServerFloodTest, ParallelLargeBodiesAreReadAFewAtATime) {
  constexpr int kBodies = 32;
  constexpr std::uint64_t kBody = 60 * kMiB;
  const std::string request = head("Authorization: Bearer " + server.token() + "\r\n",
                                   "Content-Length: " + std::to_string(kBody) + "\r\n");
  ASSERT_TRUE(server.invoke("get_model_status").ok());
  const std::uint64_t before = peak_memory(server.pid());
  std::vector<std::string> statuses(kBodies);
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&, i] {
      UniqueFd fd = connect_to(server.port());
      if (!fd) return;
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      std::thread pusher([&fd] { push_zeros(fd.get(), kBody); });
      statuses[i] = status_line(fd.get());
      ::shutdown(fd.get(), SHUT_RDWR);
      pusher.join();
    });
  }
  for (std::thread& sender : senders) sender.join();
  int read = 0;
  int refused = 0;
  for (const std::string& status : statuses) {
    read += status == "HTTP/1.1 200 OK";
    refused += status == "HTTP/1.1 503 Service Unavailable";
  }
  const std::uint64_t after = peak_memory(server.pid());
  const std::uint64_t growth = after > before ? after - before : 0;
  std::cout << "[ figures  ] " << read << " bodies read, " << refused
            << " refused; peak memory growth: " << growth / kMiB << " MiB\n";
  EXPECT_EQ(read + refused, kBodies);
  EXPECT_GT(read, 0);
  // Read whole, they took 2.6 GiB; a few at a time take a tenth of that
  // (three times more under ThreadSanitizer, whose shadow follows them).
  EXPECT_LT(growth, kBodies * kBody * 3 / 4);
  EXPECT_TRUE(server.invoke("get_model_status").ok());
}

TEST_F(DevServerFloodTest, SlowAndIdleConnectionsDoNotHoldUpACommand) {
  raise_open_file_limit();
  struct Case {
    const char* label;
    int connections;
    bool trickle;
  } cases[] = {{"100 connections trickling their head", 100, true},
               {"2000 silent connections", 2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pressure pressure(server.port(), c.connections, c.trickle);
    ASSERT_EQ(pressure.opened(), static_cast<std::size_t>(c.connections));
    const auto start = Clock::now();
    auto reply = server.invoke("get_model_status");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(pressure.holding()) << "the command was answered only after the flood ended";
    ASSERT_TRUE(reply.ok()) << reply.status;
    std::cout << "[ figures  ] " << c.label << ": command answered in " << waited.count()
              << " ms\n";
  }
}

}  // namespace
}  // namespace ardimon::e2e
