#include "rtl/SysUtils.h"

#include <cstddef>

namespace rtl {
namespace {

// A hexadecimal number is a 32-bit pattern: eight significant digits at most.
constexpr int kMaxHexDigits = 8;

[[noreturn]] void Fail(std::string_view text) {
  // The text may be as long as a page sends; the message goes to the log and an alert box.
  throw EConvertError("'" + Clip(text, kQuotedTextLimit) + "' is not a valid integer value");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a hexadecimal prefix at pos ("$", "x", "X", "0x", "0X"), or 0.
std::size_t HexPrefixLength(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (s[pos] == '$' || s[pos] == 'x' || s[pos] == 'X') return 1;
  if (s[pos] == '0' && pos + 1 < s.size() && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) return 2;
  return 0;
}

std::uint32_t ParseHex(std::string_view text, std::string_view digits) {
  if (digits.empty()) Fail(text);
  std::uint32_t value = 0;
  int significant = 0;
  for (char c : digits) {
    const int d = HexValue(c);
    if (d < 0) Fail(text);
    if (value == 0 && d == 0) continue;  // leading zeros do not count
    if (++significant > kMaxHexDigits) Fail(text);
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return value;
}

// Magnitude of a decimal number, failing once it passes limit.
std::uint32_t ParseDecimal(std::string_view text, std::string_view digits, std::uint32_t limit) {
  if (digits.empty()) Fail(text);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') Fail(text);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) Fail(text);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string Clip(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t cut = maxBytes;
  // The first byte left out continues a character: that character goes as a whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::int32_t StrToInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint32_t pattern;
  if (const std::size_t prefix = HexPrefixLength(text, pos); prefix > 0) {
    pattern = ParseHex(text, text.substr(pos + prefix));
  } else {
    const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    pattern = ParseDecimal(text, text.substr(pos), limit);
  }
  // Unsigned negation wraps like the 32-bit pattern it stands for.
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

}  // namespace rtl
