#pragma once
// The session page for every new session, rendered once: everything but the session id is
// the same for all of them, so its compressed forms are made at construction and each
// request only appends the id and the few bytes after it, in whichever coding it asked for.
//
//   TSessionPage page(title, boot, "/client/");  // boot: the boot document without "session"
//   response.body() = page.Body(session->Id(), coding);
//   if (coding != TContentCoding::identity) response.set(content_encoding, TContentCoding::Name(coding));
//
// Body is const and thread-safe; the id goes last in the boot document, uncompressed.
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "http/TBrotli.h"
#include "http/TContentCoding.h"
#include "http/TGzip.h"

namespace web {

class TSessionPage {
 public:
  // Throws std::runtime_error if the page template is missing or a compressor fails.
  // assetsPath: where the embedded files are served, base path included, for the asset links.
  TSessionPage(std::string_view title, const boost::json::object& boot, std::string_view assetsPath);

  // The whole page for this session in `coding`. The id must be letters, digits, '-', '_' or '.'
  // (it is written into the page as it is); throws std::invalid_argument otherwise.
  std::string Body(std::string_view session, TContentCoding::TKind coding) const;

 private:
  explicit TSessionPage(std::pair<std::string, std::string> parts);

  std::string head_;  // the page up to the session id's opening quote
  std::string tail_;  // from its closing quote to the end
  TGzip::TSplit gzip_;
  TBrotli::TSplit brotli_;
};

}  // namespace web
