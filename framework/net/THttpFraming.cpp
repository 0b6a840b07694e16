#include "net/THttpFraming.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace web {

namespace http = boost::beast::http;

namespace {

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// host [":" port]: a name or IPv4 address of unreserved, percent and sub-delimiter characters,
// or an IP literal in brackets. Empty is allowed: a target with no authority sends it so.
bool IsHostValue(std::string_view host) {
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~%!$&'()*+,;=:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

TFraming CheckTransferEncoding(const http::request_header<>& header) {
  if (header.count(http::field::transfer_encoding) == 0) return TFraming::Sound;
  if (header.version() < 11) return TFraming::ChunkedOnHttp10;
  if (header.count(http::field::transfer_encoding) > 1) return TFraming::BadTransferEncoding;
  // Only chunked is spoken here; a coding beside it could hide where the body ends.
  if (!boost::beast::iequals(Trimmed(header[http::field::transfer_encoding]), "chunked")) {
    return TFraming::BadTransferEncoding;
  }
  if (header.count(http::field::content_length) > 0) return TFraming::LengthAndChunked;
  return TFraming::Sound;
}

TFraming CheckHost(const http::request_header<>& header) {
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1) return TFraming::RepeatedHost;
  if (hosts == 0) return header.version() >= 11 ? TFraming::NoHost : TFraming::Sound;
  return IsHostValue(Trimmed(header[http::field::host])) ? TFraming::Sound : TFraming::BadHost;
}

}  // namespace

TFraming CheckFraming(const http::request_header<>& header, std::size_t headerBytes) {
  if (headerBytes > kHeaderLimit) return TFraming::HeaderTooLarge;
  if (header.count(http::field::content_length) > 1) return TFraming::RepeatedContentLength;
  if (TFraming verdict = CheckTransferEncoding(header); verdict != TFraming::Sound) return verdict;
  return CheckHost(header);
}

}  // namespace web
