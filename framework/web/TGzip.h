#pragma once
// gzip for answers made per request (the session page); the fixed files are compressed at build time.
#include <string>
#include <string_view>

namespace web {

class TGzip {
 public:
  // The whole text as one gzip member; throws std::runtime_error if zlib fails.
  static std::string Compress(std::string_view text);
};

}  // namespace web
