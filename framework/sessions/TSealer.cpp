/*
 * Turns a payload into base64url text that opens only under the key that sealed it, and back. Keys
 * come from a file or the random source, and the constructor gives each a short id. Seal encrypts
 * under the first key and writes its id in the clear header; Open uses that id to pick the key,
 * then checks the tag and last the expiry. Text that does not open gives nothing, while failing to
 * seal or to load keys throws. Sealing and opening only read the keys, and each thread has its own
 * cipher context, so they can run in parallel.
 */
#include "sessions/TSealer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "rtl/EStartError.h"

namespace web {

namespace {

// The layout of a sealed text before base64url: version, key id, nonce, ciphertext, tag.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kIdBytes = 4;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 1 + 4 + 12 = 17 bytes, left unencrypted because Open needs the key id and the nonce before it
// can decrypt.
constexpr std::size_t kHeaderBytes = 1 + kIdBytes + kNonceBytes;
// The plaintext starts with the expiry, in seconds since 1970, big-endian.
constexpr std::size_t kExpiryBytes = 8;
// A key file is a few lines; anything larger is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 4096;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(const std::string& bytes) {
  // Rounds up, without '=' padding: 1 byte takes 2 characters, 2 take 3 and 3 take 4. Old bits
  // shifting out of the buffer's top do no harm, as they have been written already.
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
  char* to = out.data();
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      *to++ = kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) *to++ = kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// Each character's value in kAlphabet, or -1.
constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}();

// Decodes strictly: a character outside the alphabet, '=' and line breaks included, fails the
// whole text. So does a length such as 1 or 5, whose last character brings only 6 bits, too few
// for a byte.
std::optional<std::string> FromBase64Url(std::string_view text) {
  std::string out(text.size() * 3 / 4, '\0');
  char* to = out.data();
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *to++ = static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero padding, so each sealed text has exactly one spelling.
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

// What the tag covers besides the ciphertext: the purpose and the header's version and key id.
// Seal and Open must build it byte for byte alike, or the tag does not match. The nonce needs no
// place here, as GCM works it into the tag itself.
std::string Aad(std::string_view purpose, const unsigned char* header) {
  std::string aad = "jobimages-seal:";
  aad.append(purpose);
  aad += ':';
  aad.append(reinterpret_cast<const char*>(header), 1 + kIdBytes);
  return aad;
}

struct TCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;
struct TCipherTypeFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: OpenSSL 3 looks a cipher up again on every init given its legacy handle,
// which cost more than the sealing itself.
const EVP_CIPHER* Gcm() {
  // A failed fetch stays null for the life of the process, so Seal and Open test Gcm() before
  // using it.
  static const std::unique_ptr<EVP_CIPHER, TCipherTypeFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// A context per thread, reset by each init: sealing runs on every loop at once.
EVP_CIPHER_CTX* Context() {
  thread_local TCipher ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TSealer::TSealer(std::vector<TKey> keys, bool ephemeral) : ephemeral_(ephemeral) {
  if (keys.empty()) throw std::invalid_argument("a sealer needs a key");
  // The order is kept, since Seal takes the front key. The id is derived from the key alone, so
  // instances holding the same key agree on it wherever it stands in their files.
  for (const TKey& key : keys) {
    TKeyEntry entry{key, {}};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    std::copy_n(digest, kIdBytes, entry.id.begin());
    keys_.push_back(entry);
  }
}

TSealer TSealer::Ephemeral() {
  TKey key{};
  if (RAND_bytes(key.data(), key.size()) != 1) throw std::runtime_error("no random bytes for a sealing key");
  return TSealer({key}, true);
}

std::string TSealer::NewKeyLine() {
  TKey key{};
  if (RAND_bytes(key.data(), key.size()) != 1) throw std::runtime_error("no random bytes for a sealing key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char b : key) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  return line;
}

TSealer TSealer::FromFile(const std::filesystem::path& file) {
  const std::string name = file.string();
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) throw EStartError("key file " + name + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxKeyFileBytes) {
    throw EStartError("key file " + name + " is not a small regular file of key lines");
  }
  // Any permission bit for group or others refuses the file: 0600 passes, 0640 does not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw EStartError("key file " + name + " may be read by others than its owner: chmod 600 it");
  }
  std::ifstream in(file);
  if (!in) throw EStartError("key file " + name + " cannot be read");
  std::vector<TKey> keys;
  std::string line;
  // Counts blank and '#' lines too, so the number in an error matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    TKey key{};
    // The length is settled first, so the loop never indexes past the line; it stops at the first
    // bad digit. "4f" gives 4 * 16 + 15 = 79.
    bool ok = line.size() == 2 * key.size();
    for (std::size_t i = 0; ok && i < key.size(); ++i) {
      int high = HexDigit(line[2 * i]), low = HexDigit(line[2 * i + 1]);
      ok = high >= 0 && low >= 0;
      key[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!ok) throw EStartError("key file " + name + ", line " + std::to_string(number) + ": not 64 hex digits");
    keys.push_back(key);
  }
  if (keys.empty()) throw EStartError("key file " + name + " holds no key");
  if (keys.size() > kMaxKeys) throw EStartError("key file " + name + " holds more than " + std::to_string(kMaxKeys) + " keys");
  return TSealer(std::move(keys));
}

// id must point at 4 readable bytes, which Open ensures by checking the length first. The pointer
// returned points into keys_.
const TSealer::TKeyEntry* TSealer::Find(const unsigned char* id) const {
  for (const TKeyEntry& entry : keys_) {
    if (std::equal(entry.id.begin(), entry.id.end(), id)) return &entry;
  }
  return nullptr;
}

std::string TSealer::Seal(std::string_view purpose, std::string_view payload, Clock::time_point expires) const {
  // The constructor refuses an empty list, so there is a front key.
  const TKeyEntry& key = keys_.front();
  std::string out(kHeaderBytes + kExpiryBytes + payload.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  std::copy(key.id.begin(), key.id.end(), bytes + 1);
  // A new nonce for every seal: GCM breaks down if one repeats under the same key. Sealing the
  // same payload twice therefore gives different texts.
  if (RAND_bytes(bytes + 1 + kIdBytes, kNonceBytes) != 1) throw std::runtime_error("no random bytes for a nonce");

  std::string plain(kExpiryBytes, '\0');
  // Whole seconds, rounded down, so a text may expire up to a second early. Times before 1970
  // become 0, which Open treats as expired.
  auto seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()));
  for (std::size_t i = 0; i < kExpiryBytes; ++i) plain[i] = static_cast<char>(seconds >> (8 * (kExpiryBytes - 1 - i)));
  plain.append(payload);

  const std::string aad = Aad(purpose, bytes);
  EVP_CIPHER_CTX* ctx = Context();
  int length = 0;
  // The order matters to GCM: key and nonce, then the extra data (a null output marks it), then
  // the plaintext, and the tag only after the final step. The ciphertext is as long as the
  // plaintext, so the tag lands right behind it and fills out exactly.
  bool ok = ctx && Gcm() && EVP_EncryptInit_ex2(ctx, Gcm(), key.key.data(), bytes + 1 + kIdBytes, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, bytes + kHeaderBytes, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, bytes + kHeaderBytes + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kHeaderBytes + plain.size()) == 1;
  if (!ok) throw std::runtime_error("sealing failed");
  return Base64Url(out);
}

std::optional<std::string> TSealer::Open(std::string_view purpose, std::string_view sealed, Clock::time_point now) const {
  if (sealed.size() > kMaxSealed) return std::nullopt;
  std::optional<std::string> raw = FromBase64Url(sealed);
  // The least is 17 + 8 + 16 = 41 bytes, an empty payload. Past this check the reads of header,
  // tag and expiry stay in bounds, and cipherBytes cannot wrap below 8.
  if (!raw || raw->size() < kHeaderBytes + kExpiryBytes + kTagBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  if (bytes[0] != kVersion) return std::nullopt;
  const TKeyEntry* key = Find(bytes + 1);
  if (key == nullptr) return std::nullopt;

  const std::size_t cipherBytes = raw->size() - kHeaderBytes - kTagBytes;
  std::string plain(cipherBytes, '\0');
  const std::string aad = Aad(purpose, bytes);
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(bytes + kHeaderBytes + cipherBytes, kTagBytes, tag.begin());
  EVP_CIPHER_CTX* ctx = Context();
  int length = 0;
  // Mirrors the calls in Seal, except that the expected tag is set before the final step, which is
  // the one that compares it.
  bool ok = ctx && Gcm() && EVP_DecryptInit_ex2(ctx, Gcm(), key->key.data(), bytes + 1 + kIdBytes, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes + kHeaderBytes,
                              static_cast<int>(cipherBytes)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
  // Decryption fills plain before the tag is compared, so nothing in it, the expiry included, may
  // be read before this point.
  if (!ok) return std::nullopt;

  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < kExpiryBytes; ++i) seconds = (seconds << 8) | static_cast<unsigned char>(plain[i]);
  auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The expiry second itself is already too late: a text sealed until 100 opens at 99 and not at
  // 100.
  if (nowSeconds < 0 || static_cast<std::uint64_t>(nowSeconds) >= seconds) return std::nullopt;
  return plain.substr(kExpiryBytes);
}

}  // namespace web
