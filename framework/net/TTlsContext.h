#pragma once
// The HTTPS port's TLS settings: TLS 1.2 only, ECDHE with AES-GCM or ChaCha20-Poly1305,
// the server certificate with its root as the chain, no client certificate asked, sessions
// resumed from tickets sealed with rotating keys.
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>

namespace web {

class TTlsContext {
 public:
  // The cipher list used when the server module names none.
  static const std::string& DefaultCiphers();
  // Throws EStartError naming the file and what is wrong with it.
  static boost::asio::ssl::context Create(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                          const std::filesystem::path& rootCertFile, const std::string& ciphers);
};

}  // namespace web
