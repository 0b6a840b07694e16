/*
 * Checks that converting between UTF-8 and UTF-16 keeps valid text intact and turns malformed
 * sequences in either direction into U+FFFD.
 */
#include <gtest/gtest.h>

#include "data/Utf16.h"

namespace {

TEST(Utf16Test, RoundTripsTextOfEveryLength) {
  for (const std::string text : {"", "plain", "Zoë Ångström", "渡辺 健", "truck 🚚 4"}) {
    EXPECT_EQ(data::Utf16ToUtf8(data::Utf8ToUtf16(text)), text);
  }
  // U+1F69A needs a surrogate pair: 0x1F69A - 0x10000 = 0xF69A, whose high and low ten bits are
  // 0x3D and 0x29A.
  EXPECT_EQ(data::Utf8ToUtf16("🚚"), std::u16string(u"\xD83D\xDE9A"));
}

TEST(Utf16Test, ReplacesMalformedInputInsteadOfFailing) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The first literal is split because "\xFFb" would read as a single hex escape.
  for (const auto& c : {Case{"a\xFF" "b", u"a\uFFFDb"},          // a byte that starts nothing
                        Case{"\xC3", u"\uFFFD"},                 // cut short at the end
                        Case{"\xC0\xAF", u"\uFFFD"},       // overlong "/"
                        Case{"\xED\xA0\x80", u"\uFFFD"}})  // an encoded surrogate
  {
    EXPECT_EQ(data::Utf8ToUtf16(c.utf8), c.utf16);
  }
  EXPECT_EQ(data::Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
