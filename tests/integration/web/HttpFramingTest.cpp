// Framing rules over parsed headers: one framing, one Host, a bounded header.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/THttpFraming.h"

namespace {

namespace http = boost::beast::http;
using web::TFraming;

// One row of the table: the parts of a request header that vary, and the one verdict CheckFraming
// must give for them.
struct TCase {
  const char* name;
  // Beast's form, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version;
  // A list of pairs and not a map, since some rows need the same field twice.
  std::vector<std::pair<http::field, std::string>> fields;
  TFraming expected;
  // Passed to CheckFraming as a plain number, so the rows at and one past kHeaderLimit need no
  // header that long. The default must stay within the limit, or the Sound rows fail.
  std::size_t headerBytes = 200;
};

TEST(HttpFraming, OnlyOneUnambiguousFramingAndOneHostPass) {
  using F = http::field;
  const std::pair<F, std::string> host{F::host, "jobs.example.com:8078"};
  // Some rows break two rules and fix which verdict wins: beside a length, "identity" gives
  // BadTransferEncoding but "chunked" gives LengthAndChunked. Repeats are refused even when equal,
  // as with the lengths 2 and 2.
  const TCase cases[] = {
      {"a plain GET", 11, {host}, TFraming::Sound},
      {"a length", 11, {host, {F::content_length, "12"}}, TFraming::Sound},
      {"chunked", 11, {host, {F::transfer_encoding, "chunked"}}, TFraming::Sound},
      {"chunked in any case, with blanks", 11, {host, {F::transfer_encoding, " Chunked "}}, TFraming::Sound},
      {"HTTP/1.0 without Host", 10, {}, TFraming::Sound},
      {"an empty Host", 11, {{F::host, ""}}, TFraming::Sound},
      {"an IPv6 Host", 11, {{F::host, "[::1]:8077"}}, TFraming::Sound},
      {"xchunked", 11, {host, {F::transfer_encoding, "xchunked"}}, TFraming::BadTransferEncoding},
      {"chunked, identity", 11, {host, {F::transfer_encoding, "chunked, identity"}}, TFraming::BadTransferEncoding},
      {"gzip, chunked", 11, {host, {F::transfer_encoding, "gzip, chunked"}}, TFraming::BadTransferEncoding},
      {"identity", 11, {host, {F::transfer_encoding, "identity"}}, TFraming::BadTransferEncoding},
      {"identity beside a length", 11, {host, {F::transfer_encoding, "identity"}, {F::content_length, "2"}},
       TFraming::BadTransferEncoding},
      {"chunked in two fields", 11, {host, {F::transfer_encoding, "chunked"}, {F::transfer_encoding, "chunked"}},
       TFraming::BadTransferEncoding},
      {"chunked beside a length", 11, {host, {F::transfer_encoding, "chunked"}, {F::content_length, "2"}},
       TFraming::LengthAndChunked},
      {"chunked on HTTP/1.0", 10, {host, {F::transfer_encoding, "chunked"}}, TFraming::ChunkedOnHttp10},
      {"two lengths", 11, {host, {F::content_length, "2"}, {F::content_length, "2"}}, TFraming::RepeatedContentLength},
      {"no Host", 11, {}, TFraming::NoHost},
      {"two Hosts", 11, {host, {F::host, "other.example.com"}}, TFraming::RepeatedHost},
      {"two Hosts on HTTP/1.0", 10, {host, host}, TFraming::RepeatedHost},
      {"a Host with a path", 11, {{F::host, "a.example.com/x"}}, TFraming::BadHost},
      {"a Host with a blank inside", 11, {{F::host, "a b"}}, TFraming::BadHost},
      {"a header at the limit", 11, {host}, TFraming::Sound, web::kHeaderLimit},
      {"a header past the limit", 11, {host}, TFraming::HeaderTooLarge, web::kHeaderLimit + 1},
  };
  for (const TCase& c : cases) {
    http::request_header<> header;
    // Built anew for each row, so no field carries over into the next.
    header.method(http::verb::post);
    header.target("/m/event");
    header.version(c.version);
    // insert keeps an earlier field of the same name, where set would replace it: "two lengths"
    // must arrive with both, or it would pass as Sound.
    for (const auto& [field, value] : c.fields) header.insert(field, value);
    EXPECT_EQ(web::CheckFraming(header, c.headerBytes), c.expected) << c.name;
  }
}

}  // namespace
