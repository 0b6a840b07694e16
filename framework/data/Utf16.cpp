/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, without ever failing on
 * malformed input. Each direction decodes to a char32_t, puts U+FFFD in place of what is invalid,
 * and encodes the result, so neither encoder is handed a lone surrogate.
 */
#include "data/Utf16.h"

#include <cstdint>

namespace data {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one code point at pos and advances pos; malformed bytes give U+FFFD.
char32_t DecodeUtf8(std::string_view s, std::size_t& pos) {
  // The caller guarantees that pos is inside the text. At least this byte is consumed, so the
  // caller's loop always moves on.
  const auto lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) return lead;
  int extra;
  char32_t c;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80,
    // and is rejected as overlong.
    extra = 1, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < extra; ++i) {
    // The byte that breaks the sequence is not consumed and is decoded afresh: E2 41 gives U+FFFD
    // and then "A".
    if (pos >= s.size() || !IsContinuation(static_cast<unsigned char>(s[pos]))) return kReplacement;
    c = (c << 6) | (static_cast<unsigned char>(s[pos++]) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not characters.
  if (c < minimum || IsSurrogate(c) || c > kMaxCodePoint) return kReplacement;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // No byte yields more than one UTF-16 unit, so this is enough room.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = DecodeUtf8(text, pos);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      const char32_t v = c - 0x10000;
      out += static_cast<char16_t>(0xD800 | (v >> 10));
      out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The increment consumes the low half too, so it is not seen again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (IsSurrogate(c)) {
      // A half of a pair on its own stands for nothing.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace data
