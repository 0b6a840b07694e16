/*
 * Formats each message as one line of UTC time, level and escaped text and writes it to standard
 * error. The level methods go through Write, which escapes with OneLine; one mutex for the whole
 * process keeps lines from different threads from mixing.
 */
#include "TLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace web {

namespace {
std::mutex logMutex;
}  // namespace

void TLog::Info(std::string_view message) { Write("INFO ", message); }
void TLog::Warning(std::string_view message) { Write("WARN ", message); }
void TLog::Error(std::string_view message) { Write("ERROR", message); }

std::string TLog::OneLine(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be escaped.
      line += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Room for four characters and the closing null: byte 0x1b becomes \x1b.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

void TLog::Write(std::string_view level, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The part within the current second: 1234567 ms since the epoch gives 567.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(millis));
  std::string line = std::string(stamp) + " " + std::string(level) + " " + OneLine(message) + "\n";
  std::lock_guard lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace web
