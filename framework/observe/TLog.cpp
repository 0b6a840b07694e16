#include "observe/TLog.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

namespace web {

namespace {

// Text waiting for standard error past this is dropped: a stalled reader (a full pipe) must
// cost memory in bounds and never block the threads that run events.
constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
// A clean stop waits this long at most for standard error to take the rest, so that a
// stalled reader cannot hold up a stop (which has seconds, not minutes, before a kill).
constexpr auto kFlushWait = std::chrono::seconds(3);
// How long one wait for a non-blocking standard error to take more lasts before trying again.
constexpr int kPollMillis = 100;
// The longest line written, its time stamp and level included; a longer message is cut.
constexpr std::size_t kMaxLineBytes = 4096;
// Time stamp, level and the line break around a message.
constexpr std::size_t kLineFrame = 32;
constexpr std::string_view kCutMark = " ...(cut)";

// Lines dropped since start, for the metrics: a full buffer or a standard error that fails.
std::atomic<std::uint64_t> droppedLines{0};
// The most detailed level written; read by every caller, set once at start.
std::atomic<TLog::TLevel> levelWritten{TLog::TLevel::Info};

// "2026-12-18T17:05:31.123Z": the second's part is made once per second per thread.
std::string Stamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[24];
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (seconds != cachedSecond) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &utc);
    cachedSecond = seconds;
  }
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", cached, static_cast<int>(millis));
  return stamp;
}

std::string Line(std::string_view level, std::string_view message) {
  std::string line = Stamp();
  line += ' ';
  line += level;
  line += ' ';
  line += TLog::OneLine(message, kMaxLineBytes - kLineFrame);
  line += '\n';
  return line;
}

// The lines in text, a line broken off counted whole.
std::uint64_t LinesIn(std::string_view text) {
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

// Writes all of text to standard error; gives up only on an error other than a short wait
// (a closed pipe, a full disk, the file-size limit), counting what it could not write.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      ::poll(&out, 1, kPollMillis);
    } else {
      // Standard error is closed or broken: there is nowhere else to say so.
      droppedLines += LinesIn(text);
      return;
    }
  }
}

// The buffer and the one thread that writes it.
class TLogWriter {
 public:
  TLogWriter() : thread_([this] { Run(); }) {
    // A reader gone (a closed pipe) or the file-size limit must fail the write, not kill
    // the process: both signals end a process by default.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Exit writes what is left; lines logged later (by other statics' destructors) go out
    // one by one.
    std::atexit([] { Instance().FinishAtExit(); });
  }

  static TLogWriter& Instance();

  void Append(std::string line) {
    std::unique_lock lock(mutex_);
    ++sequence_;
    if (direct_) {
      if (!stuck_) WriteAll(line);
      MarkDone();
      return;
    }
    if (pending_.size() + line.size() > kMaxPendingBytes) {
      ++dropped_;
      ++droppedLines;
      return;
    }
    const bool wasIdle = pending_.empty();
    pending_ += line;
    lock.unlock();
    // The writer sleeps only on an empty buffer; a busy writer looks again before sleeping.
    if (wasIdle) wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = sequence_;
    written_.wait_for(lock, kFlushWait, [&] { return written_up_to_ >= target; });
  }

 private:
  void FinishAtExit() {
    Flush();
    std::lock_guard lock(mutex_);
    // Standard error that took nothing for the whole wait gets nothing more: a write to it
    // could block the exit for good.
    stuck_ = written_up_to_ < sequence_;
    direct_ = true;
  }

  void MarkDone() {
    written_up_to_ = sequence_;
    written_.notify_all();
  }

  void Run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !pending_.empty() || dropped_ > 0; });
      batch.swap(pending_);
      const std::uint64_t dropped = dropped_;
      const std::uint64_t covers = sequence_;
      dropped_ = 0;
      lock.unlock();
      WriteAll(batch);
      // The dropped lines came after this batch and before the next, so the note goes here.
      if (dropped > 0) {
        WriteAll(Line("WARN ", "log: " + std::to_string(dropped) +
                                   " lines dropped: standard error did not take them in time"));
      }
      batch.clear();
      lock.lock();
      written_up_to_ = covers;
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits for text
  std::condition_variable written_;  // Flush waits for the writer
  std::string pending_;
  std::uint64_t dropped_ = 0;
  // Lines offered (written or dropped) so far, and how many of them are dealt with.
  std::uint64_t sequence_ = 0;
  std::uint64_t written_up_to_ = 0;
  // After exit's flush: no writer to rely on, each line is written at once.
  bool direct_ = false;
  bool stuck_ = false;
  std::thread thread_;  // last: it starts with every member above ready
};

// Holds the writer without ever destroying it: a line logged from any destructor at exit
// still has a writer, and a writer stuck on a full pipe never holds up the exit.
union TImmortalWriter {
  TLogWriter writer;
  TImmortalWriter() : writer() {}
  ~TImmortalWriter() {}
};

TLogWriter& TLogWriter::Instance() {
  static TImmortalWriter holder;
  return holder.writer;
}

}  // namespace

void TLog::SetLevel(TLevel level) { levelWritten.store(level, std::memory_order_relaxed); }

bool TLog::Enabled(TLevel level) { return level <= levelWritten.load(std::memory_order_relaxed); }

void TLog::Info(std::string_view message) { Write(TLevel::Info, "INFO ", message); }
void TLog::Warning(std::string_view message) { Write(TLevel::Warning, "WARN ", message); }
void TLog::Error(std::string_view message) { Write(TLevel::Error, "ERROR", message); }

std::uint64_t TLog::Dropped() { return droppedLines.load(); }

namespace {

// The length of the well-formed UTF-8 character at the start of text, or 0 (a stray byte,
// an overlong form, a surrogate or past U+10FFFF); its code point in c.
std::size_t CharacterAt(std::string_view text, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (size == 0 || size > text.size()) return 0;
  c = size == 1 ? lead : lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return size;
}

// How a character shows in the log: as itself, or escaped when it is a control character, a
// line or paragraph separator (which some readers break lines at), or not UTF-8 at all.
void AppendShown(std::string& out, std::string_view text, std::size_t& used) {
  char32_t c = 0;
  const std::size_t size = CharacterAt(text, c);
  char escaped[8];
  if (size == 0) {
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[0]));
    out += escaped;
    used = 1;
    return;
  }
  used = size;
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7f) {
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
    out += escaped;
  } else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    out += escaped;
  } else {
    out.append(text.substr(0, size));
  }
}

}  // namespace

std::string TLog::OneLine(std::string_view message, std::size_t maxBytes) {
  const std::size_t budget = maxBytes > kCutMark.size() ? maxBytes - kCutMark.size() : 0;
  std::string line;
  line.reserve(std::min(message.size(), maxBytes));
  // The end of the last character that still leaves room for the cut mark.
  std::size_t roomForMark = 0;
  for (std::size_t used = 0; !message.empty() && line.size() <= maxBytes; message.remove_prefix(used)) {
    AppendShown(line, message, used);
    if (line.size() <= budget) roomForMark = line.size();
  }
  if (line.size() <= maxBytes && message.empty()) return line;
  line.resize(roomForMark);
  return line += kCutMark;
}

void TLog::Flush() { TLogWriter::Instance().Flush(); }

void TLog::Write(TLevel level, std::string_view name, std::string_view message) {
  if (!Enabled(level)) return;
  TLogWriter::Instance().Append(Line(name, message));
}

}  // namespace web
