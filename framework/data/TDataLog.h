#pragma once
// Where the data layer's own lines go (a link that is not verified, a refused login, a
// statement that timed out): the program points it at its log; unset, they go to stderr.
// The data layer knows no log of its own, so the web side's never reaches down here.
#include <functional>
#include <string_view>

namespace data {

class TDataLog {
 public:
  enum class Level { Warning, Error };
  using Sink = std::function<void(Level, std::string_view)>;

  // Replaces the sink; an empty one goes back to stderr.
  static void SetSink(Sink sink);
  static void Warning(std::string_view line);
  static void Error(std::string_view line);

 private:
  static void Write(Level level, std::string_view line);
};

}  // namespace data
