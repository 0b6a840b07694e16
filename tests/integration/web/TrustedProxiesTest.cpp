// Client addresses behind proxies: forwarding headers count only from trusted proxies.
#include <gtest/gtest.h>

#include "rtl/EStartError.h"
#include "net/TTrustedProxies.h"

namespace {

namespace http = boost::beast::http;

TEST(TrustedProxiesTest, TheClientIsTheNearestAddressNoTrustedProxyVouchesFor) {
  // Trusts two networks and one single address; the cases below use all three as hops.
  web::TTrustedProxies proxies({"10.0.0.0/8", "2001:db8:1::/48", "192.0.2.9"});
  struct Case {
    const char* name;
    const char* peer;
    // A list of pairs and not a map, because a header name may occur twice and the order of its
    // lines matters.
    std::vector<std::pair<const char*, const char*>> headers;
    const char* address;
    bool secure;
  } cases[] = {
      {"untrusted peer: headers ignored", "198.51.100.7", {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.7", false},
      {"untrusted peer: proto ignored", "198.51.100.7", {{"X-Forwarded-Proto", "https"}}, "198.51.100.7", false},
      {"trusted peer, one hop", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5", false},
      {"trusted peer without header", "10.1.2.3", {}, "10.1.2.3", false},
      {"a forged left part is skipped", "10.1.2.3", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.5"}}, "203.0.113.5", false},
      {"trusted hops are walked", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5, 10.9.9.9, 192.0.2.9"}}, "203.0.113.5", false},
      {"header lines in order", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5"}, {"X-Forwarded-For", "10.7.7.7"}}, "203.0.113.5", false},
      {"garbage stops the walk", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5, junk"}}, "10.1.2.3", false},
      {"a port is dropped", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5:4711"}}, "203.0.113.5", false},
      {"mapped IPv4 as IPv4", "10.1.2.3", {{"X-Forwarded-For", "::ffff:203.0.113.5"}}, "203.0.113.5", false},
      {"proto from the nearest proxy", "10.1.2.3", {{"X-Forwarded-For", "203.0.113.5"}, {"X-Forwarded-Proto", "http, https"}}, "203.0.113.5", true},
      {"IPv6 network", "2001:db8:1::5", {{"X-Forwarded-For", "2001:db8:2::7"}}, "2001:db8:2::7", false},
      {"outside the IPv6 network", "2001:db8:2::5", {{"X-Forwarded-For", "203.0.113.5"}}, "2001:db8:2::5", false},
      {"Forwarded wins over X-Forwarded-For", "10.1.2.3",
       {{"Forwarded", "for=203.0.113.5;proto=https"}, {"X-Forwarded-For", "1.1.1.1"}}, "203.0.113.5", true},
      {"Forwarded with quoted IPv6 and port", "10.1.2.3",
       {{"Forwarded", "for=\"[2001:db8:cafe::17]:4711\";proto=http, for=10.2.2.2"}}, "2001:db8:cafe::17", false},
      {"Forwarded hidden client", "10.1.2.3", {{"Forwarded", "for=_hidden, for=10.2.2.2"}}, "10.2.2.2", false},
      {"Forwarded parameter names in any case", "10.1.2.3", {{"Forwarded", "By=10.0.0.1;For=203.0.113.5"}}, "203.0.113.5", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    // insert adds a line beside those of the same name, where set would replace them; the case
    // with two X-Forwarded-For lines depends on it.
    for (const auto& [name, value] : c.headers) headers.insert(name, value);
    web::TClient client = proxies.Resolve({c.peer, false}, headers);
    EXPECT_EQ(client.address, c.address) << c.name;
    EXPECT_EQ(client.secure, c.secure) << c.name;
  }
}

TEST(TrustedProxiesTest, NoProxyIsTrustedUnlessNamedAndBadNetworksAreStartErrors) {
  http::fields headers;
  headers.insert("X-Forwarded-For", "203.0.113.5");
  // Without a list even loopback is not trusted, so the header is ignored and the peer itself is
  // the client.
  EXPECT_EQ(web::TTrustedProxies().Resolve({"127.0.0.1", false}, headers).address, "127.0.0.1");
  // A peer that came over TLS stays secure whatever a proxy header says.
  EXPECT_TRUE(web::TTrustedProxies().Resolve({"127.0.0.1", true}, headers).secure);
  // Prefixes longer than the address (32 bits for IPv4, 128 for IPv6), an empty or non-numeric
  // prefix, a host name, a second slash and an empty entry.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "example.com", "10.0.0.0/8/8", ""}) {
    EXPECT_THROW(web::TTrustedProxies({bad}), web::EStartError) << bad;
  }
  web::TTrustedProxies odd({"10.128.0.0/9"});
  EXPECT_TRUE(odd.Trusts("10.200.0.1"));
  EXPECT_FALSE(odd.Trusts("10.127.255.255"));
}

}  // namespace
