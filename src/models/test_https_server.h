// A real HTTPS server on 127.0.0.1 for the download tests: cpp-httplib's
// SSLServer with a self-signed certificate made at start, written to a PEM
// file the client is told to trust. Handlers are added before start().
//
// Thread contract: add routes and call start() on one thread; the server
// then answers on its own threads until the destructor stops and joins it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace ardimon::testing {

class TestHttpsServer {
 public:
  // `dir` receives the certificate file.
  explicit TestHttpsServer(const std::filesystem::path& dir);
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;
  ~TestHttpsServer();

  httplib::Server& routes() { return *server_; }
  // Serves `bytes` under "/" + name with its length announced.
  void serve(const std::string& name, std::string bytes);
  void start();

  // "https://127.0.0.1:<port>/"
  std::string base_url() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Writes a fresh self-signed certificate (for 127.0.0.1) to `file`; for
// tests that need a certificate the server does not use.
void write_unrelated_certificate(const std::filesystem::path& file);

}  // namespace ardimon::testing
