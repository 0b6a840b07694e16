#pragma once
// Asks a SQL Server, before any TLS or login, whether it offers encryption: one PRELOGIN
// message, its answer read, the link closed. FreeTDS reports a server that offers none and
// a certificate that did not verify alike; this tells the log which it was.
#include <string>

namespace data {

class TPreloginProbe {
 public:
  enum class Offer { None, Encryption, Unknown };  // Unknown: no answer or not TDS

  // Bounded: gives up after a few seconds. Sends nothing secret.
  static Offer Encryption(const std::string& host, int port);
};

}  // namespace data
