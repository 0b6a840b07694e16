#include "http/TTempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

namespace web {

namespace {

// The temp folder holds pictures and documents of a job; anything larger is not one of them.
constexpr off_t kMaxFileSize = 32 * 1024 * 1024;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters no served name may hold, raw or encoded: separators, dots, controls.
bool Forbidden(unsigned char c, bool encoded) {
  if (c < 0x20 || c == 0x7f || c == '\\') return true;
  return encoded && (c == '.' || c == '/');
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool encoded = c == '%';
    if (encoded) {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
    if (Forbidden(c, encoded)) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::string ContentType(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"}, {".json", "application/json"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    if (name.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

TTempFolder::TResult::TResult(int fd, std::uint64_t size, std::string contentType)
    : outcome(TOutcome::Served), fd(fd), size(size), contentType(std::move(contentType)) {}

TTempFolder::TResult::TResult(TResult&& other) noexcept
    : outcome(other.outcome), fd(other.Release()), size(other.size), contentType(std::move(other.contentType)) {}

TTempFolder::TResult::~TResult() {
  if (fd >= 0) ::close(fd);
}

int TTempFolder::TResult::Release() {
  int released = fd;
  fd = -1;
  return released;
}

TTempFolder::TTempFolder(const std::filesystem::path& folder)
    : root_(std::filesystem::canonical(folder).string()) {}

std::optional<std::string> TTempFolder::DecodeName(std::string_view encodedName) {
  auto name = PercentDecode(encodedName);
  if (!name || name->empty()) return std::nullopt;
  std::string_view rest = *name;
  // Every segment must be a plain name: none empty (no absolute or doubled slash), no . or ..
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

std::optional<std::string> TTempFolder::Resolve(const std::string& name) const {
  std::string full = root_ + "/" + name;
  char real[PATH_MAX];
  if (!::realpath(full.c_str(), real)) return std::nullopt;
  std::string_view resolved(real);
  // Symbolic links are followed, and the place they reach must still be inside the folder.
  if (!resolved.starts_with(root_) || resolved.size() <= root_.size() || resolved[root_.size()] != '/') {
    return std::nullopt;
  }
  return std::string(resolved);
}

TTempFolder::TResult TTempFolder::Open(std::string_view encodedName) const {
  // The folder itself: there is no listing.
  if (encodedName.empty()) return {TOutcome::Missing};
  auto name = DecodeName(encodedName);
  if (!name) return {TOutcome::BadName};
  auto path = Resolve(*name);
  if (!path) return {TOutcome::Missing};
  // O_NONBLOCK: a FIFO planted in the folder must not hang the server on open.
  TResult file(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), 0, ContentType(*path));
  if (file.fd < 0) return {TOutcome::Missing};
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) return {TOutcome::Missing};
  file.size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

}  // namespace web
