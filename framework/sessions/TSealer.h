#pragma once
// Seals small texts that a browser keeps for the server and hands back later (a device's proof
// that it logged in before, a page's state to resume from): authenticated encryption (AES-256-GCM)
// under a key the instances behind one balancer share, so that any of them opens what another
// sealed and none of them opens anything a browser changed. What is sealed says what it is for
// (the purpose is bound into the tag, so a proof never opens as a page's state) and until when
// it holds. A key file holds keys as lines of 64 hex digits: the first seals, every one opens,
// so a new key is rolled out first on a line of its own below the old one, then moved to the top
// once every instance has it, and the old line is removed once what it sealed has expired.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class TSealer {
 public:
  using Clock = std::chrono::system_clock;
  using TKey = std::array<unsigned char, 32>;

  // A sealed text longer than this is refused before it is decoded: what we seal is small.
  static constexpr std::size_t kMaxSealed = 4096;
  // Keys a file may hold: the sealing one and a few being rolled in or out.
  static constexpr std::size_t kMaxKeys = 8;

  // Keys from a file (throws EStartError naming the file and the fault, including a file that
  // others than its owner may read); the first seals.
  static TSealer FromFile(const std::filesystem::path& file);
  // A fresh key from the system's random source, kept in memory only: what it seals lasts
  // until the process stops.
  static TSealer Ephemeral();
  explicit TSealer(std::vector<TKey> keys, bool ephemeral = false);

  // payload sealed for purpose, valid until expires; URL- and cookie-safe text (base64url).
  std::string Seal(std::string_view purpose, std::string_view payload, Clock::time_point expires) const;
  // The payload, or nothing when the text was changed, sealed by an unknown key, sealed for
  // another purpose, malformed, too long, or expired at now.
  std::optional<std::string> Open(std::string_view purpose, std::string_view sealed, Clock::time_point now) const;

  // Made at start rather than read from a file: the log says what that means.
  bool IsEphemeral() const { return ephemeral_; }
  // A new key as the file holds it (64 hex digits), e.g. for scripts that make the file.
  static std::string NewKeyLine();

 private:
  struct TKeyEntry {
    TKey key;
    std::array<unsigned char, 4> id;  // the first bytes of the key's SHA-256: which key sealed a text
  };
  const TKeyEntry* Find(const unsigned char* id) const;

  std::vector<TKeyEntry> keys_;
  bool ephemeral_ = false;
};

}  // namespace web
