#pragma once
// gzip for answers made at run time. A page that differs per request only in a short tail
// is compressed once (TSplit) and finished per request without compressing again.
#include <string>
#include <string_view>

namespace web {

class TGzip {
 public:
  // The whole text as one gzip member; throws std::runtime_error if zlib fails.
  static std::string Compress(std::string_view text);

  // A gzip member whose head is compressed once; Finish appends a tail as a stored block.
  class TSplit {
   public:
    explicit TSplit(std::string_view head);
    // The complete member: header, the compressed head, the tail as it is, trailer.
    std::string Finish(std::string_view tail) const;

   private:
    std::string compressed_;  // gzip header and the head's deflate blocks, none of them final
    unsigned long crc_ = 0;   // CRC-32 of the head
    std::size_t size_ = 0;    // the head's length
  };
};

}  // namespace web
