#include "http/TGzip.h"

#include <zlib.h>

#include <stdexcept>

namespace web {
namespace {

// 15 window bits plus 16 asks zlib for a gzip header and trailer instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
// zlib's default memory level: a good balance for pages of a few kilobytes.
constexpr int kMemoryLevel = 8;
// A stored deflate block holds at most this many bytes.
constexpr std::size_t kStoredBlockMax = 65535;

void AppendLittleEndian32(std::string& out, unsigned long value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Runs deflate over `text` with `flush`; the stream keeps its header and state.
std::string Deflate(z_stream& stream, std::string_view text, int flush) {
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, flush);
  out.resize(out.size() - stream.avail_out);
  const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && stream.avail_in == 0;
  deflateEnd(&stream);
  if (!done) throw std::runtime_error("zlib: cannot compress");
  return out;
}

z_stream Start() {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("zlib: cannot start compressing");
  }
  return stream;
}

}  // namespace

std::string TGzip::Compress(std::string_view text) {
  z_stream stream = Start();
  return Deflate(stream, text, Z_FINISH);
}

TGzip::TSplit::TSplit(std::string_view head) : size_(head.size()) {
  z_stream stream = Start();
  // A sync flush ends the head on a byte boundary with no final block, so blocks can follow.
  compressed_ = Deflate(stream, head, Z_SYNC_FLUSH);
  crc_ = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
}

std::string TGzip::TSplit::Finish(std::string_view tail) const {
  if (tail.size() > kStoredBlockMax) throw std::length_error("gzip: the tail is too long for one stored block");
  std::string out;
  out.reserve(compressed_.size() + tail.size() + 13);
  out += compressed_;
  // A final stored block: BFINAL set, type 00, then LEN and its one's complement.
  const auto length = static_cast<unsigned>(tail.size());
  out += '\x01';
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(~length & 0xFF);
  out += static_cast<char>((~length >> 8) & 0xFF);
  out += tail;
  const unsigned long crc =
      crc32(crc_, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  AppendLittleEndian32(out, crc);
  AppendLittleEndian32(out, static_cast<unsigned long>((size_ + tail.size()) & 0xFFFFFFFFu));
  return out;
}

}  // namespace web
