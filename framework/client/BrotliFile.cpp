// Build tool: writes the brotli form of one browser file, at the best quality.
// Usage: brotli_file <input> <output>
#include <brotli/encode.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// Reads the whole input into memory, compresses it in one call and writes the result to the output
// path. The exit status tells the build what happened: 2 for wrong arguments, 1 when reading or
// compressing fails, 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: brotli_file <input> <output>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "brotli_file: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // In and out: it carries the buffer's capacity into the call and the compressed length back,
  // which bounds the write below.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    std::cerr << "brotli_file: cannot compress " << argv[1] << "\n";
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(size));
  return 0;
}
