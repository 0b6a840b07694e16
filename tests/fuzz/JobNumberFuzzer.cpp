// The job number as typed. Properties: StrToInt accepts exactly the texts a reference
// reading accepts (std::from_chars on the digits after the spaces, sign and hexadecimal
// prefix), gives the same number, refuses only with EConvertError naming the text, and
// reads back every number it writes in decimal and hexadecimal.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "rtl/SysUtils.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool All(std::string_view s, bool hex) {
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && letter)) return false;
  }
  return !s.empty();
}

std::optional<std::int32_t> Reference(std::string_view s) {
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (s.starts_with("0x") || s.starts_with("0X") || s.starts_with('$') || s.starts_with('x') ||
      s.starts_with('X')) {
    s.remove_prefix(s[0] == '0' ? 2 : 1);
    if (!All(s, true)) return std::nullopt;
    // A hexadecimal number is a 32-bit pattern: at most eight digits after leading zeros.
    const auto digits = s.substr(std::min(s.find_first_not_of('0'), s.size()));
    if (digits.size() > 8) return std::nullopt;
    std::from_chars(s.data(), s.data() + s.size(), magnitude, 16);
  } else {
    if (!All(s, false)) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
    if (ec != std::errc() || magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return std::nullopt;
  }
  auto pattern = static_cast<std::uint32_t>(magnitude);
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

void CheckText(std::string_view text) {
  std::optional<std::int32_t> value;
  try {
    value = rtl::StrToInt(text);
  } catch (const rtl::EConvertError& e) {
    // The refusal quotes the text, or its first bytes and "..." when it is long.
    // what() is a C string: a NUL among the quoted bytes ends it there.
    const std::string_view shown = e.what();
    const std::string_view tail = "' is not a valid integer value";
    Require(shown.starts_with('\''), "the refusal does not quote the text");
    const std::string_view body = shown.substr(1);
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos || body != text.substr(0, nul)) {
      Require(body.ends_with(tail), "the refusal does not say what is wrong");
      const std::string_view quoted = body.substr(0, body.size() - tail.size());
      const bool whole = quoted == text;
      const bool cut = text.size() > rtl::kQuotedTextLimit && quoted.ends_with("...") &&
                       quoted.size() - 3 <= rtl::kQuotedTextLimit && text.starts_with(quoted.substr(0, quoted.size() - 3));
      Require(whole || cut, "the refusal does not name the text");
    }
  }
  Require(value == Reference(text), "StrToInt and the reference reading differ");
}

void CheckRoundTrip(std::int32_t number) {
  Require(rtl::StrToInt(std::to_string(number)) == number, "a decimal number does not read back");
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%X", static_cast<std::uint32_t>(number));
  Require(rtl::StrToInt(hex) == number, "a hexadecimal pattern does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= sizeof(std::int32_t)) {
    std::int32_t number;
    std::memcpy(&number, data, sizeof number);
    CheckRoundTrip(number);
  }
  return 0;
}
