#include "net/TTlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/TTicketKeys.h"
#include "rtl/EStartError.h"

namespace web {

namespace ssl = boost::asio::ssl;

namespace {

struct TFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

// The newest OpenSSL error as text, emptying the queue.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not in PEM format";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

TFile OpenReadable(const std::filesystem::path& path, const char* role) {
  TFile file(std::fopen(path.c_str(), "rb"));
  if (!file) throw EStartError(std::string("cannot read the ") + role + " " + path.string() + ": " + std::strerror(errno));
  return file;
}

// A PEM certificate the caller owns; role names the file in a start error.
X509* ReadCertificate(const std::filesystem::path& path, const char* role) {
  TFile file = OpenReadable(path, role);
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (!cert) throw EStartError(std::string("the ") + role + " " + path.string() + " does not load: " + OpenSslError());
  return cert;
}

void UseCertificate(SSL_CTX* ctx, const std::filesystem::path& path) {
  X509* cert = ReadCertificate(path, "certificate");
  int ok = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  if (ok != 1) throw EStartError("the certificate " + path.string() + " is refused: " + OpenSslError());
}

void UseKey(SSL_CTX* ctx, const std::filesystem::path& path) {
  TFile file = OpenReadable(path, "private key");
  // No passphrase callback: a key that asks for one cannot start an unattended server.
  EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!key) throw EStartError("the private key " + path.string() + " does not load: " + OpenSslError());
  bool matches = X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) == 1;
  int ok = matches ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    throw EStartError("the private key " + path.string() + " does not match the certificate");
  }
  if (ok != 1) throw EStartError("the private key " + path.string() + " is refused: " + OpenSslError());
}

// Every certificate in the file, in its order (intermediates, then the root), goes out
// with the server's own: a browser that lacks an intermediate cannot build the path itself.
void UseChain(SSL_CTX* ctx, const std::filesystem::path& path) {
  TFile file = OpenReadable(path, "root certificate");
  int count = 0;
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    ++count;
    // add0: the context owns the certificate from here on.
    if (SSL_CTX_add0_chain_cert(ctx, cert) != 1) {
      X509_free(cert);
      throw EStartError("the root certificate " + path.string() + " is refused: " + OpenSslError());
    }
  }
  unsigned long last = ERR_peek_last_error();
  // The end of the file ends the loop as "no start line"; anything else is a broken entry.
  bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (count == 0 || !atEnd) {
    throw EStartError("the root certificate " + path.string() + " does not load: " + OpenSslError());
  }
  ERR_clear_error();
}

}  // namespace

const std::string& TTlsContext::DefaultCiphers() {
  static const std::string ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  return ciphers;
}

ssl::context TTlsContext::Create(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                 const std::filesystem::path& rootCertFile, const std::string& ciphers) {
  // tlsv12_server pins both the lowest and the highest version to TLS 1.2.
  ssl::context context(ssl::context::tlsv12_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                      ssl::context::single_dh_use | SSL_OP_NO_RENEGOTIATION);
  context.set_verify_mode(ssl::verify_none);
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_set_cipher_list(ctx, ciphers.empty() ? DefaultCiphers().c_str() : ciphers.c_str()) != 1) {
    throw EStartError("the TLS cipher list '" + ciphers + "' names no usable cipher");
  }
  UseCertificate(ctx, certFile);
  UseKey(ctx, keyFile);
  UseChain(ctx, rootCertFile);
  // A returning browser resumes with its ticket: one round trip and no key exchange.
  TTicketKeys::Use(ctx);
  return context;
}

}  // namespace web
