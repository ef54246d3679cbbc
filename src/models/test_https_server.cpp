#include "models/test_https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace ardimon::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 that is its own authority.
std::pair<Key, Cert> make_certificate() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  Cert cert(X509_new());
  require(cert != nullptr, "cert");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

void write_pem(const std::filesystem::path& file, X509* cert) {
  std::unique_ptr<FILE, FileClose> out(std::fopen(file.c_str(), "wb"));
  require(out != nullptr, "open pem file");
  require(PEM_write_X509(out.get(), cert) == 1, "write pem");
}

}  // namespace

TestHttpsServer::TestHttpsServer(const std::filesystem::path& dir) : ca_file_(dir / "test-ca.pem") {
  auto [key, cert] = make_certificate();
  write_pem(ca_file_, cert.get());
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  require(server_->is_valid(), "server set-up");
}

TestHttpsServer::~TestHttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpsServer::serve(const std::string& name, std::string bytes) {
  server_->Get("/" + name,
               [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) {
                 res.set_content(bytes, "application/octet-stream");
               });
}

void TestHttpsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  require(port_ > 0, "bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestHttpsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

void write_unrelated_certificate(const std::filesystem::path& file) {
  auto [key, cert] = make_certificate();
  write_pem(file, cert.get());
}

}  // namespace ardimon::testing
