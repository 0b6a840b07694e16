#pragma once
// Brotli for answers made at run time, with the same split as TGzip: a head compressed
// once and a short tail appended per request as an uncompressed meta-block.
#include <string>
#include <string_view>

namespace web {

class TBrotli {
 public:
  // The whole text as one brotli stream at the best quality; throws std::runtime_error on failure.
  static std::string Compress(std::string_view text);

  class TSplit {
   public:
    explicit TSplit(std::string_view head);
    // The complete stream: the compressed head, the tail as it is, the closing meta-block.
    std::string Finish(std::string_view tail) const;

   private:
    std::string compressed_;  // stream header and the head's meta-blocks, flushed to a byte boundary
  };
};

}  // namespace web
