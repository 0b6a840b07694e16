#pragma once
// The server log: one line per event of note on standard error, with time and level.
// Callers never pass a password, a full session id or a captured frame. Every line is
// bounded (4 KiB) and escaped; the first line logged makes SIGPIPE and SIGXFSZ harmless.
//
// A call formats its line and appends it to a bounded buffer under a short lock; one writer
// thread writes the buffer out in batches, so no caller waits on standard error. When the
// buffer is full, lines are dropped and counted, and one line says how many. Everything
// logged before Flush() or a clean exit is written. Lines above the level set are skipped
// before they are formatted, and are not counted as dropped.
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class TLog {
 public:
  // How much is written, from the least to the most (--log-level); Info is the default.
  enum class TLevel { Error, Warning, Info };

  // Lines of a level above this one are not written (nor formatted); set before serving.
  static void SetLevel(TLevel level);
  // Whether a line of this level is written: a caller of a frequent line skips making it.
  static bool Enabled(TLevel level);

  static void Info(std::string_view message);
  static void Warning(std::string_view message);
  static void Error(std::string_view message);

  // A message made into one line: line breaks and other control characters (C0 and C1),
  // U+2028 and U+2029 and bytes that are not UTF-8 are escaped, so nothing a message
  // carries can forge a log line of its own. Longer than maxBytes, it is cut between two
  // characters and marked.
  static std::string OneLine(std::string_view message, std::size_t maxBytes = SIZE_MAX);

  // Lines dropped since start: the buffer was full, or standard error failed (a closed pipe,
  // a full disk, the file-size limit). Such failures never stop the program.
  static std::uint64_t Dropped();

  // Returns once every line logged before the call is written, or after a bounded wait when
  // standard error takes nothing. Called when the server stops; exit calls it too.
  static void Flush();

 private:
  static void Write(TLevel level, std::string_view name, std::string_view message);
};

}  // namespace web
