// Names from /temp/ URLs against a small real folder with files, a sub-folder, links that
// stay inside and links that lead out (to a sibling, a parent, /etc), a link loop and a
// FIFO. Properties: the answer is 200, 400 or 404; 400 exactly when the name is not
// allowed; an allowed name never climbs out of the folder, even on paper; a 200 serves the
// very file the name resolves to, always inside the folder; and every regular file inside
// the folder that a name resolves to is served.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "http/TTempFolder.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

struct TFixture {
  fs::path start;  // holds the folder and what lies outside it
  fs::path root;   // the temp folder, canonical
  std::optional<web::TTempFolder> folder;

  TFixture() {
    char pattern[] = "/tmp/fuzz-temp-XXXXXX";
    start = fs::canonical(::mkdtemp(pattern));
    root = start / "temp";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "empty");
    fs::create_directories(start / "temp2");
    // Every file inside says where it is; nothing outside says "inside".
    Write(root / "a.txt", "inside:a.txt");
    Write(root / "sub" / "b.txt", "inside:sub/b.txt");
    Write(root / "sp ace.txt", "inside:sp ace.txt");
    Write(root / "100%.txt", "inside:100%.txt");
    Write(start / "secret.txt", "outside:secret");
    Write(start / "temp2" / "secret.txt", "outside:sibling");
    fs::create_symlink("sub/b.txt", root / "in-link");
    fs::create_directory_symlink("sub", root / "sub-link");
    fs::create_symlink("../secret.txt", root / "out-link");
    fs::create_directory_symlink("..", root / "up");
    fs::create_symlink("../temp2/secret.txt", root / "sibling");
    fs::create_symlink("/etc/passwd", root / "abs-link");
    fs::create_symlink("loop", root / "loop");
    ::mkfifo((root / "fifo").c_str(), 0600);
    folder.emplace(root);
  }
  ~TFixture() {
    std::error_code ignored;  // a leftover folder in /tmp is harmless
    fs::remove_all(start, ignored);
  }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Inside(const fs::path& root, const std::string& path) {
  const std::string prefix = root.string() + "/";
  return path.size() > prefix.size() && path.starts_with(prefix);
}

// Where the name really leads, every link followed; nothing when it leads nowhere.
std::optional<std::string> RealPath(const fs::path& root, const std::string& name) {
  std::error_code ec;
  const fs::path real = fs::canonical(root / name, ec);
  if (ec) return std::nullopt;
  return real.string();
}

void CheckAllowedName(const TFixture& f, std::string_view encoded, const std::string& name) {
  Require(!name.empty(), "an empty name was allowed");
  Require(name.find('\\') == std::string::npos && name.find('\0') == std::string::npos,
          "a backslash or NUL was allowed");
  for (char c : name) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character was allowed");
  Require(name.front() != '/' && name.back() != '/' && name.find("//") == std::string::npos,
          "an empty segment was allowed");
  for (std::string_view s : {"%2e", "%2E", "%2f", "%2F"}) {
    Require(encoded.find(s) == std::string_view::npos, "an encoded dot or slash was allowed");
  }
  // On paper, before any link is followed, the name stays below the folder.
  const std::string lexical = (f.root / name).lexically_normal().string();
  Require(Inside(f.root, lexical), "an allowed name climbs out of the folder");
}

// What an opened descriptor holds, read from its start.
std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, chunk, sizeof chunk, at);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFixture& f = Fixture();
  const std::string_view encoded(reinterpret_cast<const char*>(data), size);
  auto result = f.folder->Open(encoded);
  using Outcome = web::TTempFolder::TOutcome;
  if (encoded.empty()) {
    Require(result.outcome == Outcome::Missing, "the folder itself was answered");
    return 0;
  }
  const auto name = web::TTempFolder::DecodeName(encoded);
  Require((result.outcome == Outcome::BadName) == !name.has_value(), "a bad name and the name's refusal disagree");
  if (!name) return 0;
  CheckAllowedName(f, encoded, *name);
  const auto real = RealPath(f.root, *name);
  const bool servable = real && Inside(f.root, *real) && fs::is_regular_file(*real);
  if (result.outcome == Outcome::Served) {
    Require(real && Inside(f.root, *real), "a file outside the folder was served");
    Require(ReadAll(result.fd) == Contents(*real) && Contents(*real).starts_with("inside:"),
            "the file opened is not the one the name leads to");
  }
  Require(!servable || result.outcome == Outcome::Served, "a file inside the folder was not served");
  return 0;
}
