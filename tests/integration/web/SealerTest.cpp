/*
 * Checks that sealed text opens only with a known key, for the same purpose and before its expiry.
 * One test takes a sealed value through accepted and refused openings, the next alters or replaces
 * the text, and the last loads sealers from key files and rolls in a new key. Open reports a
 * refusal as std::nullopt, while a bad key file throws EStartError, so the two are checked
 * differently.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "rtl/EStartError.h"
#include "sessions/TSealer.h"

namespace {

using web::TSealer;
using namespace std::chrono_literals;

// Seal is given the expiry and Open the present time, so one fixed instant tests expiry without
// waiting.
const auto kNow = TSealer::Clock::time_point{} + 20000h;

TSealer::TKey Key(unsigned char fill) {
  TSealer::TKey key{};
  key.fill(fill);
  return key;
}

TEST(SealerTest, OpensWhatItSealedForItsPurposeUntilItExpires) {
  TSealer sealer({Key(1)});
  std::string sealed = sealer.Seal("device", "ann@example.com", kNow + 60s);
  EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(sealer.Open("device", sealed, kNow), "ann@example.com");
  EXPECT_EQ(sealer.Open("device", sealed, kNow + 59s), "ann@example.com");
  EXPECT_EQ(sealer.Open("device", sealed, kNow + 60s), std::nullopt);  // expired
  EXPECT_EQ(sealer.Open("resume", sealed, kNow), std::nullopt);        // another purpose
  EXPECT_NE(sealer.Seal("device", "ann@example.com", kNow + 60s), sealed);  // a fresh nonce each time
  EXPECT_EQ(sealer.Open("device", sealer.Seal("device", "", kNow + 1s), kNow), "");
}

TEST(SealerTest, RefusesEveryChangedOrForeignText) {
  TSealer sealer({Key(1)});
  const std::string sealed = sealer.Seal("resume", std::string(200, 'x'), kNow + 1h);
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    std::string changed = sealed;
    // A character that is already 'A' becomes 'B', so each pass really differs from the sealed
    // text in one place.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(sealer.Open("resume", changed, kNow), std::nullopt) << "byte " << at;
  }
  // The two texts with foreign characters keep their length: "+/=" replaces characters 10 to 12
  // and the NUL replaces character 10. The NUL needs the count constructor, since a plain literal
  // would end at it.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"another key", TSealer({Key(2)}).Seal("resume", "x", kNow + 1h)},
      {"cut short", sealed.substr(0, sealed.size() - 1)},
      {"cut to a header", sealed.substr(0, 20)},
      {"empty", ""},
      {"not base64url", sealed.substr(0, 10) + "+/=" + sealed.substr(13)},
      {"a NUL inside", sealed.substr(0, 10) + std::string(1, '\0') + sealed.substr(11)},
      {"too long", std::string(TSealer::kMaxSealed + 4, 'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(sealer.Open("resume", c.text, kNow), std::nullopt) << c.what;
}

TEST(SealerTest, AKeyFileSealsWithItsFirstKeyAndOpensWithEveryOne) {
  auto folder = std::filesystem::temp_directory_path() / ("sealer-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. The explicit chmod makes the mode independent of the umask.
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    auto path = folder / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string oldKey(64, 'a'), newKey = TSealer::NewKeyLine();
  TSealer before = TSealer::FromFile(write("old", oldKey + "\n", 0600));
  TSealer after = TSealer::FromFile(write("rolled", "# rolled in on Monday\n" + newKey + "\n" + oldKey + "\n", 0600));
  EXPECT_FALSE(after.IsEphemeral());
  // The rolled file lists the new key first and the old one second, so text sealed before the
  // change still opens, but the old sealer cannot open new text.
  EXPECT_EQ(after.Open("device", before.Seal("device", "kept", kNow + 1h), kNow), "kept");
  EXPECT_EQ(before.Open("device", after.Seal("device", "new", kNow + 1h), kNow), std::nullopt);

  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"readable by the group", oldKey + "\n", 0640, "chmod 600"},
      {"no key", "# nothing yet\n\n", 0600, "holds no key"},
      {"a short line", oldKey.substr(1) + "\n", 0600, "line 1"},
      {"not hex", std::string(63, 'a') + "g\n", 0600, "line 1"},
  };
  for (const Case& c : cases) {
    try {
      TSealer::FromFile(write("bad", c.text, c.mode));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const web::EStartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(TSealer::FromFile(folder / "missing"), web::EStartError);
  std::filesystem::remove_all(folder);
}

}  // namespace
