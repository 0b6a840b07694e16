#pragma once
// Who sent a request: the peer's address as the connection saw it (or as a trusted proxy
// named it) and whether it came over TLS. Caps, throttles and log lines key on it.
#include <string>

namespace web {

struct TClient {
  std::string address;  // e.g. "192.0.2.7" or "2001:db8::7"; empty when unknown (tests)
  bool secure = false;  // the request came over TLS (to us, or to a trusted proxy)
  bool admin = false;   // it came in on the admin port, which serves health and metrics only
};

}  // namespace web
