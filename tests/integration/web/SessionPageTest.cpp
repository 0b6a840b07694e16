// The session page rendered once and finished per session id: every coding must decode to
// exactly the page TPageShell renders, and the choice of coding must follow Accept-Encoding.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <string>

#include "http/TContentCoding.h"
#include "http/TPageShell.h"
#include "http/TSessionPage.h"

namespace {

namespace json = boost::json;
using web::TContentCoding;
using web::TSessionPage;

// Inflates the data in one call and insists on exactly one gzip member, so truncated data and
// bytes left over after the end both throw. The page must fit the 1 MiB buffer, because inflate
// gets no second call with more room.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 selects the largest window, and adding 16 makes zlib take only the gzip wrapper. A body
  // sent as raw or zlib-wrapped deflate therefore fails here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  // The decoder's state is freed before the check can throw, so both ways out release it.
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("not one whole gzip member, inflate said " + std::to_string(rc));
  return out;
}

std::string Unbrotli(const std::string& data) {
  std::string out(1 << 20, '\0');
  // In and out parameter: it goes in as the room available and comes back as the decoded length,
  // to which the buffer is then cut.
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("not a whole brotli stream");
  out.resize(size);
  return out;
}

// A boot document like the server's, with text that compresses and text that must be escaped.
json::object Boot() {
  json::array controls;
  for (int i = 0; i < 40; ++i) {
    // Forty near-equal entries give the compressors repetition to work on. The text would close a
    // script element if it reached the page unescaped, and it holds an ampersand and a non-ASCII
    // letter.
    controls.push_back({{"name", "Control" + std::to_string(i)}, {"kind", "edit"}, {"text", "</script> & Zoë"}});
  }
  return {{"page", {{"controls", controls}}}, {"endpoints", {{"event", "/m/event"}}}};
}

// Builds the reference page the slow way, with the session id already in the boot document before
// rendering. The copy keeps the caller's boot document without an id, so the same one can serve
// several ids.
std::string Expected(const json::object& boot, std::string_view id) {
  json::object full = boot;
  full["session"] = id;
  return web::TPageShell::SessionPage("New Application", full, "/client/");
}

TEST(SessionPage, EveryCodingDecodesToThePageWithItsOwnSessionId) {
  const json::object boot = Boot();
  const TSessionPage page("New Application", boot, "/client/");
  // One TSessionPage serves all three ids, of 32, 1 and 300 characters, so neither a fixed id
  // length nor anything kept from an earlier call can go unnoticed.
  for (const std::string& id : {std::string("0123456789abcdef0123456789abcdef"), std::string("x"), std::string(300, 'a')}) {
    const std::string expected = Expected(boot, id);
    // Without the id in the reference page, the comparisons below would prove nothing about it.
    ASSERT_NE(expected.find(id), std::string::npos);
    EXPECT_EQ(page.Body(id, TContentCoding::identity), expected) << id;
    EXPECT_EQ(Gunzip(page.Body(id, TContentCoding::gzip)), expected) << id;
    EXPECT_EQ(Unbrotli(page.Body(id, TContentCoding::brotli)), expected) << id;
  }
}

TEST(SessionPage, TheCompressedPageIsSmallAndOnlyItsEndDiffersBetweenSessions) {
  const TSessionPage page("New Application", Boot(), "/client/");
  for (auto coding : {TContentCoding::gzip, TContentCoding::brotli}) {
    std::string a = page.Body("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", coding);
    std::string b = page.Body("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", coding);
    // The compressed body must be less than a quarter of the plain one.
    EXPECT_LT(a.size() * 4, page.Body("a", TContentCoding::identity).size()) << TContentCoding::Name(coding);
    // Counts the bytes both bodies share from the start. For a body of 900 bytes the check below
    // needs a count above 820, so at most the last 79 bytes may differ.
    std::size_t same = 0;
    while (same < a.size() && a[same] == b[same]) ++same;
    // Only the last few dozen bytes (the id, the page's end, the trailer) depend on the session.
    EXPECT_GT(same + 80, a.size()) << TContentCoding::Name(coding);
  }
}

TEST(SessionPage, ABootDocumentThatNamesASessionGetsTheRequestsIdInstead) {
  json::object boot = Boot();
  boot["session"] = "stale";
  const TSessionPage page("New Application", boot, "/client/");
  std::string body = page.Body("fresh", TContentCoding::identity);
  EXPECT_EQ(body.find("stale"), std::string::npos);
  // The reference comes from a boot document that never had a session, so the stale entry may
  // leave no trace at all, not even in the order of the keys.
  EXPECT_EQ(body, Expected(Boot(), "fresh"));
}

TEST(SessionPage, AnIdThatCouldBreakOutOfThePageIsRefused) {
  const TSessionPage page("New Application", Boot(), "/client/");
  // An empty id, a quote, a closing tag, a space and a non-ASCII letter are each refused. The page
  // is constructed outside the check, so the exception has to come from Body.
  for (const char* id : {"", "a\"b", "a</script>", "a b", "é"}) {
    EXPECT_THROW(page.Body(id, TContentCoding::gzip), std::invalid_argument) << id;
  }
}

TEST(ContentCoding, TheBestCodingTheBrowserAcceptsIsChosen) {
  struct Case {
    const char* header;
    TContentCoding::TKind best;
  };
  // A weight of zero forbids a coding however many decimals it has, so "br;q=0, gzip;q=0.5" leaves
  // gzip. A coding named outright beats the wildcard, as in "*;q=0, gzip". Names match whole and
  // in any case: "BR" counts, "brx" does not. With nothing usable left, the answer is identity.
  const Case cases[] = {
      {"", TContentCoding::identity},
      {"gzip, deflate, br, zstd", TContentCoding::brotli},
      {"gzip, deflate", TContentCoding::gzip},
      {"br;q=0, gzip;q=0.5", TContentCoding::gzip},
      {"br;q=0.0, gzip;q=0.000", TContentCoding::identity},
      {"BR", TContentCoding::brotli},
      {"br;q=0.1", TContentCoding::brotli},
      {"*", TContentCoding::brotli},
      {"*;q=0, gzip", TContentCoding::gzip},
      {"identity", TContentCoding::identity},
      {"gzipper, brx", TContentCoding::identity},
  };
  for (const Case& c : cases) EXPECT_EQ(TContentCoding::Best(c.header), c.best) << c.header;
}

}  // namespace
