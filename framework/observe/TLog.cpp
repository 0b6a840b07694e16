#include "observe/TLog.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  line += TLog::OneLine(message);
  line += '\n';
  return line;
}

// Writes all of text to standard error; gives up only on an error other than a short wait.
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
      return;
    }
  }
}

// The buffer and the one thread that writes it.
class TLogWriter {
 public:
  TLogWriter() : thread_([this] { Run(); }) {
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
      line += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

void TLog::Flush() { TLogWriter::Instance().Flush(); }

void TLog::Write(std::string_view level, std::string_view message) {
  TLogWriter::Instance().Append(Line(level, message));
}

}  // namespace web
