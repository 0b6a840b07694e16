#pragma once
// The proxies whose forwarding headers are believed. A request from anyone else is the
// peer's own, whatever X-Forwarded-For or Forwarded claims; from a trusted proxy, the
// client is the nearest address in the chain that is not itself a trusted proxy.
#include <array>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "net/TClient.h"

namespace web {

class TTrustedProxies {
 public:
  // Each entry an address or a network ("10.0.0.0/8", "::1"); throws EStartError for one
  // that is neither.
  explicit TTrustedProxies(const std::vector<std::string>& networks = {});

  bool Trusts(std::string_view address) const;
  // The client a request came from: peer as the connection saw it, headers as sent.
  TClient Resolve(const TClient& peer, const boost::beast::http::fields& headers) const;

  // An address as the log and the caps name it: IPv4-mapped IPv6 as IPv4, no brackets or
  // port; "" when text is not an address.
  static std::string Normalize(std::string_view text);

 private:
  struct TNetwork {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    unsigned prefix = 0;
  };
  static bool Contains(const TNetwork& network, std::string_view address);

  std::vector<TNetwork> networks_;
};

}  // namespace web
