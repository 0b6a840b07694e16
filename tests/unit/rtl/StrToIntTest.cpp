/*
 * Feeds rtl::StrToInt tables of texts and checks both outcomes: the 32-bit value returned, or an
 * EConvertError whose message quotes the text. The accepted and rejected tables each drive a
 * parameterised test, so a failing text is reported as its own case. Texts long enough to be
 * shortened in the message are looped over separately.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "rtl/SysUtils.h"

namespace {

struct Accepted {
  std::string text;
  std::int32_t value;
};

class StrToIntAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, TheTextAsTheNumberItStandsFor) {
  EXPECT_EQ(rtl::StrToInt(GetParam().text), GetParam().value) << "text: [" << GetParam().text << "]";
}

// A minus applies after hexadecimal digits are read as a signed pattern: $FFFFFFFF is -1, so
// -$FFFFFFFF is 1, while negating $80000000 wraps back to the minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntAccepts,
    ::testing::Values(
        Accepted{"42", 42}, Accepted{" 42", 42}, Accepted{"   7", 7}, Accepted{"+5", 5}, Accepted{"-5", -5},
        Accepted{"0", 0}, Accepted{"-0", 0}, Accepted{"0042", 42},
        Accepted{"$1F", 31}, Accepted{"0x1F", 31}, Accepted{"0X1f", 31}, Accepted{"x1F", 31}, Accepted{"X1F", 31},
        Accepted{" $1f", 31}, Accepted{"-$1F", -31}, Accepted{"+0x1F", 31},
        // Eight significant digits are a 32-bit pattern; leading zeros do not count.
        Accepted{"$FFFFFFFF", -1}, Accepted{"$80000000", std::numeric_limits<std::int32_t>::min()},
        Accepted{"$7FFFFFFF", std::numeric_limits<std::int32_t>::max()}, Accepted{"$0000000001", 1},
        Accepted{"-$FFFFFFFF", 1}, Accepted{"-$80000000", std::numeric_limits<std::int32_t>::min()},
        Accepted{"2147483647", std::numeric_limits<std::int32_t>::max()},
        Accepted{"-2147483648", std::numeric_limits<std::int32_t>::min()},
        Accepted{"00000000002147483647", std::numeric_limits<std::int32_t>::max()}));

class StrToIntRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(StrToIntRejects, WithTheTextAsEnteredInTheMessage) {
  const std::string& text = GetParam();
  try {
    rtl::StrToInt(text);
    FAIL() << "accepted [" << text << "]";
  } catch (const rtl::EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

// Only leading spaces are skipped: a tab, an em space or anything trailing is refused, and digits
// must directly follow the sign and prefix. $100000000 has nine significant digits; 2147483648 is
// one past the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntRejects,
    ::testing::Values("", " ", "Enter Job Number", "42 ", "4 2", "\t42", "42\n", "- 5", "+-5", "--5", "+", "-", "$",
                      "0x", "x", "$G", "0x1G", "1.5", "1e3", "$100000000", "$FFFFFFFFF", "2147483648",
                      "-2147483649", "99999999999999999999", "0x-1", "$ 1F", "\xE2\x80\x83" "42"));

TEST(StrToInt, ALongTextIsQuotedByItsFirstBytesCutBetweenCharacters) {
  struct TCase {
    std::string text;
    std::string quoted;
  };
  std::string accents;  // "a" and 2-byte characters: byte 64 falls inside one
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  std::string kept;
  // "a" plus 31 two-byte characters makes 63 bytes; a 32nd would end at byte 65, so the cut falls
  // before it.
  for (int i = 0; i < 31; ++i) kept += "\xC3\xA9";
  // The last text is exactly at the limit and is quoted whole, without dots.
  const TCase cases[] = {
      {std::string(60000, '1') + "x", std::string(rtl::kQuotedTextLimit, '1') + "..."},
      {"a" + accents, "a" + kept + "..."},
      {std::string(rtl::kQuotedTextLimit, 'y'), std::string(rtl::kQuotedTextLimit, 'y')},
  };
  for (const TCase& c : cases) {
    try {
      rtl::StrToInt(c.text);
      ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
    } catch (const rtl::EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + c.quoted + "' is not a valid integer value");
    }
  }
}

}  // namespace
