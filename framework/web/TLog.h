#pragma once
// The server log: one line per event of note on standard error, with time and level.
// Callers never pass a password, a full session id or a captured frame.
#include <string>
#include <string_view>

namespace web {

class TLog {
 public:
  static void Info(std::string_view message);
  static void Warning(std::string_view message);
  static void Error(std::string_view message);

  // A message made into one line: line breaks and other control characters are escaped,
  // so nothing a message carries can forge a log line of its own.
  static std::string OneLine(std::string_view message);

 private:
  static void Write(std::string_view level, std::string_view message);
};

}  // namespace web
