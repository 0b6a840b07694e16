#pragma once
// Whether a request's header says unambiguously where its body ends and whom it is for
// (RFC 9112): one framing, never two, and one Host. A header that fails is answered 400 and
// the connection closed, since a proxy in front may have framed the same bytes otherwise and
// whatever follows cannot be trusted to start the next request.
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>

namespace web {

// Request line and header fields together; larger headers are refused.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

enum class TFraming {
  Sound,
  HeaderTooLarge,         // over kHeaderLimit
  BadTransferEncoding,    // anything but exactly "chunked", or in more than one field
  LengthAndChunked,       // Transfer-Encoding beside a Content-Length
  ChunkedOnHttp10,        // HTTP/1.0 knows no Transfer-Encoding
  RepeatedContentLength,  // two Content-Length fields
  NoHost,                 // HTTP/1.1 without Host
  RepeatedHost,
  BadHost,                // a Host that is no host[:port]
};

// headerBytes: the size of the header as it arrived, request line included.
TFraming CheckFraming(const boost::beast::http::request_header<>& header, std::size_t headerBytes);

}  // namespace web
