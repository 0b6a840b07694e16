#pragma once
// The browser runtime's files, embedded at build time: the bytes, gzip and brotli copies
// of each and content hashes for ETags and cache-busting paths.
#include <span>
#include <string_view>

namespace client {

struct TAsset {
  std::string_view name;         // file name, e.g. "page.html"
  std::string_view contentType;  // with charset
  std::string_view bytes;
  std::string_view gzip;         // gzip -9n of bytes
  std::string_view brotli;       // brotli at quality 11 of bytes
  std::string_view hash;         // 16 hex digits of the SHA-256 of bytes
};

class TClientAssets {
 public:
  // Every embedded file, sorted by name.
  static std::span<const TAsset> All();
  // The file with this name, or nullptr.
  static const TAsset* Find(std::string_view name);
  // 16 hex digits over every file's hash: changes whenever any file changes.
  static std::string_view BuildHash();
};

}  // namespace client
