#pragma once
// The run-time library's share: the exception classes every layer raises, the standard
// integer conversion and the cut of outside text to a bounded length.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace rtl {

// Base of every error the application raises; ClassName() is what the log prints.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // detail: what the log adds to the message and the user is not shown (which database failed).
  Exception(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// A text that is not a valid number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// Any failure reported by the database layer.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

// text cut to at most maxBytes on a UTF-8 character boundary, with "..." after it when cut
// (never inside a character, so the cut text is as valid as the text was).
std::string Clip(std::string_view text, std::size_t maxBytes);

// Converts text to a 32-bit signed integer: leading spaces, an optional sign, then
// decimal digits or a hexadecimal number ("$", "x", "X", "0x", "0X") of at most eight
// significant digits taken as a 32-bit pattern. Throws EConvertError otherwise, quoting the
// text (its first kQuotedTextLimit bytes, when longer).
constexpr std::size_t kQuotedTextLimit = 64;
std::int32_t StrToInt(std::string_view text);

}  // namespace rtl
