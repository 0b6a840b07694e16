// The temp folder: names from URLs reach regular files inside it, or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "http/TOutcomeStatus.h"
#include "http/TTempFolder.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own tree, with a key file beside the served folder as the prize for a name
// that escapes. Inside are links that lead out ("out", "passwd", "up"), one that stays in ("in"),
// and a fifo, which exists but is no regular file.
class TempFolderTest : public ::testing::Test {
 protected:
  TempFolderTest() {
    // Creates the start folder and the temp folder on the way. It must come first, since an
    // ofstream makes no folders and Write reports no failure.
    fs::create_directories(temp / "sub");
    Write(start / "key.pex", "SECRET KEY");
    Write(temp / "photo.jpg", "JPEG");
    Write(temp / "sub" / "note.txt", "NOTE");
    Write(temp / "a b.txt", "SPACE");
    fs::create_symlink(start / "key.pex", temp / "out");
    fs::create_symlink("/etc/passwd", temp / "passwd");
    // A relative target counts from the link's own folder, so this one reaches the note in
    // temp/sub.
    fs::create_symlink("sub/note.txt", temp / "in");
    fs::create_directory_symlink(start, temp / "up");
    ::mkfifo((temp / "fifo").c_str(), 0600);
  }
  // remove_all deletes the links themselves and does not follow them, so their targets outside the
  // tree stay untouched.
  ~TempFolderTest() override { fs::remove_all(start); }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // What a served file holds, read through the descriptor the folder opened.
  static std::string Bytes(const web::TTempFolder::TResult& result) {
    std::string bytes(result.size, '\0');
    // A missing descriptor or a short read gives an empty string, which matches none of the
    // expected contents.
    if (result.fd < 0 || ::pread(result.fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return "";
    return bytes;
  }

  // Must be declared before temp, whose initializer reads it. The random number keeps test runs at
  // the same time apart.
  fs::path start = fs::temp_directory_path() / ("web-temp-" + std::to_string(std::random_device{}()));
  fs::path temp = start / "temp";
};

TEST_F(TempFolderTest, FilesInsideTheFolderAreServed) {
  web::TTempFolder folder(temp);
  struct Case {
    const char* name;
    const char* bytes;
    const char* type;
  } cases[] = {
      {"photo.jpg", "JPEG", "image/jpeg"},
      {"sub/note.txt", "NOTE", "text/plain; charset=utf-8"},
      {"a%20b.txt", "SPACE", "text/plain; charset=utf-8"},
      {"in", "NOTE", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto result = folder.Open(c.name);
    EXPECT_EQ(result.outcome, web::TTempFolder::TOutcome::Served) << c.name;
    EXPECT_EQ(Bytes(result), c.bytes) << c.name;
    EXPECT_EQ(result.contentType, c.type) << c.name;
  }
}

TEST_F(TempFolderTest, NoNameLeadsOutOfTheFolderOrToAnythingButAFile) {
  web::TTempFolder folder(temp);
  struct Case {
    const char* name;
    // 400 is for names that are malformed in themselves: parent or dot parts, empty parts,
    // backslashes, absolute paths, NULs and broken escapes, before or after decoding. 404 is for
    // well-formed names that reach no servable file. So "sub/" with its empty last part gets 400,
    // while "sub", a folder, gets 404.
    unsigned status;
  } cases[] = {
      {"../key.pex", 400},        {"sub/../../key.pex", 400}, {"%2e%2e/key.pex", 400},
      {"%2E%2E%2Fkey.pex", 400},  {"..%2fkey.pex", 400},      {"..%5ckey.pex", 400},
      {"..\\key.pex", 400},       {"/etc/passwd", 400},       {"%2fetc%2fpasswd", 400},
      {"sub//note.txt", 400},     {"./photo.jpg", 400},       {"photo.jpg%00.png", 400},
      {"photo.jpg%", 400},        {"photo.jpg%4", 400},       {"photo%zzjpg", 400},
      {"out", 404},               {"passwd", 404},            {"up/key.pex", 404},
      {"sub", 404},               {"sub/", 400},              {"fifo", 404},
      {"missing.jpg", 404},       {"", 404},
  };
  for (const auto& c : cases) {
    auto result = folder.Open(c.name);
    EXPECT_EQ(web::StatusOf(result.outcome), c.status) << c.name;
    // A refusal must not hand out a descriptor, whatever its status.
    EXPECT_EQ(result.fd, -1) << c.name;
  }
}

}  // namespace
