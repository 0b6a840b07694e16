#pragma once
// Which compression an answer is sent with, from the request's Accept-Encoding.
#include <string_view>

namespace web {

class TContentCoding {
 public:
  enum TKind { identity, gzip, brotli };

  // The best coding the browser accepts: brotli, then gzip, else none. "q=0" refuses one,
  // "*" stands for every coding not named.
  static TKind Best(std::string_view acceptEncoding);
  // The Content-Encoding value: "br", "gzip", or empty for identity.
  static std::string_view Name(TKind kind);
};

}  // namespace web
