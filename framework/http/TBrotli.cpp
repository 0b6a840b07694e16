#include "http/TBrotli.h"

#include <brotli/encode.h>

#include <memory>
#include <stdexcept>

namespace web {
namespace {

// A page of a few kilobytes: the best quality costs about a millisecond, once.
constexpr int kQuality = BROTLI_MAX_QUALITY;
// An uncompressed meta-block with a 16-bit length field holds at most this many bytes.
constexpr std::size_t kUncompressedBlockMax = 65536;
// ISLAST and ISLASTEMPTY set: the empty meta-block that ends a stream.
constexpr char kLastEmptyBlock = '\x03';

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// Compresses `text` and then runs `op` (FLUSH: ends on a byte boundary, the stream stays open).
std::string Encode(std::string_view text, BrotliEncoderOperation op) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> state(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw std::runtime_error("brotli: cannot start compressing");
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, kQuality);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(text.size()));
  std::string out;
  std::size_t availableIn = text.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(text.data());
  do {
    std::size_t availableOut = 0;
    if (!BrotliEncoderCompressStream(state.get(), op, &availableIn, &nextIn, &availableOut, nullptr, nullptr)) {
      throw std::runtime_error("brotli: cannot compress");
    }
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(state.get(), &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state.get()) ||
           (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state.get())));
  return out;
}

}  // namespace

std::string TBrotli::Compress(std::string_view text) { return Encode(text, BROTLI_OPERATION_FINISH); }

TBrotli::TSplit::TSplit(std::string_view head) : compressed_(Encode(head, BROTLI_OPERATION_FLUSH)) {}

std::string TBrotli::TSplit::Finish(std::string_view tail) const {
  if (tail.size() > kUncompressedBlockMax) throw std::length_error("brotli: the tail is too long for one block");
  std::string out;
  out.reserve(compressed_.size() + tail.size() + 4);
  out += compressed_;
  if (!tail.empty()) {
    // Meta-block header, low bits first: ISLAST 0, MNIBBLES 0 (four nibbles), MLEN-1, ISUNCOMPRESSED 1,
    // padded with zero bits to the byte boundary where the bytes themselves start.
    const std::uint32_t header = static_cast<std::uint32_t>(tail.size() - 1) << 3 | 1u << 19;
    for (int shift = 0; shift < 24; shift += 8) out += static_cast<char>((header >> shift) & 0xFF);
    out += tail;
  }
  out += kLastEmptyBlock;
  return out;
}

}  // namespace web
