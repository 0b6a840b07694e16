/*
 * Works out which client a request came from when proxies stand in between. The constructor parses
 * the trusted networks once, and Resolve starts from the connection's peer, reading forwarding
 * headers only if that peer is trusted. It splits the headers into hops and walks them from the
 * nearest outwards, passing each through Normalize and then Trusts, until one is untrusted or
 * unreadable. The hops are views into the header fields, so those must stay unchanged during the
 * call.
 */
#include "net/TTrustedProxies.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "rtl/EStartError.h"

namespace web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The most hops read from forwarding headers; a longer chain is a forgery or a loop.
constexpr std::size_t kMaxHops = 32;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view Unquote(std::string_view text) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  // Backslash escapes inside the quotes are left as they are.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Appends the comma-separated items of every line of a header, in order.
void Items(const http::fields& headers, std::string_view name, std::vector<std::string_view>& out) {
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    std::string_view value = it->value();
    // Collecting ends at 33 items, one past kMaxHops, so Resolve can tell an overlong chain from
    // one of exactly 32. An empty item between two commas is kept and later ends the walk as an
    // unreadable hop.
    while (!value.empty() && out.size() <= kMaxHops) {
      std::size_t comma = value.find(',');
      out.push_back(Trim(value.substr(0, comma)));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
  }
}

// The value of one parameter (for=, proto=) of a Forwarded element.
std::string_view Parameter(std::string_view element, std::string_view name) {
  while (!element.empty()) {
    std::size_t semicolon = element.find(';');
    std::string_view pair = Trim(element.substr(0, semicolon));
    element = semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.size() < name.size()) continue;
    std::string_view key = Trim(pair.substr(0, eq));
    bool same = key.size() == name.size();
    // Setting bit 0x20 lowers ASCII letters, so "For" matches "for"; name itself must be passed in
    // lower case.
    for (std::size_t i = 0; same && i < key.size(); ++i) same = (key[i] | 0x20) == name[i];
    if (same) return Unquote(Trim(pair.substr(eq + 1)));
  }
  return {};
}

bool IsHttps(std::string_view proto) {
  return proto.size() == 5 && (proto[0] | 0x20) == 'h' && (proto[1] | 0x20) == 't' && (proto[2] | 0x20) == 't' &&
         (proto[3] | 0x20) == 'p' && (proto[4] | 0x20) == 's';
}

}  // namespace

std::string TTrustedProxies::Normalize(std::string_view text) {
  text = Unquote(Trim(text));
  if (text.starts_with('[')) {
    // "[2001:db8::1]:4711": the address inside the brackets.
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "";
    // A bare IPv6 address has at least two colons and so skips both branches, reaching the parser
    // whole.
    text = text.substr(1, close - 1);
  } else if (text.find(':') != std::string_view::npos && text.find(':') == text.rfind(':')) {
    // One colon: an IPv4 address with its port.
    text = text.substr(0, text.find(':'));
  }
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (ec) return "";
  // Without this step a mapped address would count as IPv6 and never match an IPv4 network, since
  // Contains compares families first.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

TTrustedProxies::TTrustedProxies(const std::vector<std::string>& networks) {
  for (const std::string& text : networks) {
    std::string_view address = text;
    std::size_t slash = text.find('/');
    if (slash != std::string::npos) address = address.substr(0, slash);
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
    TNetwork network;
    network.v6 = !ec && ip.is_v6();
    unsigned widest = network.v6 ? 128 : 32;
    network.prefix = widest;
    if (!ec && slash != std::string::npos) {
      std::string_view bits = std::string_view(text).substr(slash + 1);
      auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), network.prefix);
      // The whole text after the slash must be a number: "/8x" leaves characters over, and "/" or
      // "/-1" gives no number at all. A value too large for the type fails here too, one merely
      // past 32 or 128 in the next check.
      if (err != std::errc() || end != bits.data() + bits.size() || bits.empty()) ec = asio::error::invalid_argument;
    }
    if (ec || network.prefix > widest) {
      throw EStartError("--trusted-proxy wants an address or a network like 10.0.0.0/8, not '" + text + "'");
    }
    if (network.v6) {
      auto bytes = ip.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
    } else {
      auto bytes = ip.to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
    }
    networks_.push_back(network);
  }
}

bool TTrustedProxies::Contains(const TNetwork& network, std::string_view text) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (ec || address.is_v6() != network.v6) return false;
  std::array<unsigned char, 16> bytes{};
  if (network.v6) {
    auto raw = address.to_v6().to_bytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
  } else {
    auto raw = address.to_v4().to_bytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
  }
  // Whole bytes are compared first, then the leftover bits: a prefix of 12 gives one whole byte
  // and 4 bits, with the mask 0xf0. A prefix of 0 compares nothing and matches its entire family.
  unsigned whole = network.prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (bytes[i] != network.bytes[i]) return false;
  }
  unsigned rest = network.prefix % 8;
  // This return also keeps a /128 network from reading bytes[16], one past the array.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

bool TTrustedProxies::Trusts(std::string_view address) const {
  for (const TNetwork& network : networks_) {
    if (Contains(network, address)) return true;
  }
  return false;
}

TClient TTrustedProxies::Resolve(const TClient& peer, const http::fields& headers) const {
  if (networks_.empty() || !Trusts(peer.address)) return peer;
  // Forwarded is the standard form; X-Forwarded-For counts only when it is absent.
  std::vector<std::string_view> elements;
  Items(headers, "Forwarded", elements);
  bool standard = !elements.empty();
  if (!standard) Items(headers, "X-Forwarded-For", elements);
  // An overlong chain discards the headers altogether, leaving the peer as the client rather than
  // some hop from the middle.
  if (elements.size() > kMaxHops) return peer;
  TClient client = peer;
  // From the nearest hop outwards: each trusted proxy vouches for the hop before it.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    std::string address = Normalize(standard ? Parameter(*it, "for") : *it);
    // An address that is hidden or garbled: the last hop we could check is the client.
    if (address.empty()) break;
    // For the chain "a, b, p" with only p trusted, the walk takes p, then b, and stops there; a is
    // never read, as only the untrusted b vouches for it.
    client.address = address;
    if (standard) {
      std::string_view proto = Parameter(*it, "proto");
      // A hop without proto keeps the value found so far, so the outermost hop reached that states
      // one decides.
      if (!proto.empty()) client.secure = IsHttps(proto);
    }
    if (!Trusts(address)) break;
  }
  if (!standard) {
    std::vector<std::string_view> protos;
    Items(headers, "X-Forwarded-Proto", protos);
    // The nearest proxy's word: a client may send its own value, which proxies append to.
    if (!protos.empty()) client.secure = IsHttps(protos.back());
  }
  return client;
}

}  // namespace web
