// The log over a real process: what a program logs before a clean exit all reaches standard
// error, in order per thread, and a reader that stops reading costs lines, never a stall.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "observe/TLog.h"

extern char** environ;

namespace {

// Generous: a liveness bound for a child that logs a few megabytes, not a speed target.
constexpr int kChildWaitMillis = 30000;

struct TChild {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
};

// errFile: a file for the child's standard error instead of a pipe.
TChild Start(const std::vector<std::string>& args, const std::string& errFile = "") {
  std::array<int, 2> in{}, out{}, err{};
  EXPECT_EQ(::pipe(in.data()), 0);
  EXPECT_EQ(::pipe(out.data()), 0);
  EXPECT_EQ(::pipe(err.data()), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (errFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv{const_cast<char*>(LOG_CHILD)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TChild child;
  EXPECT_EQ(posix_spawn(&child.pid, LOG_CHILD, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads fd to its end (or to its first line break, when asked), or until the bound passes
// with nothing more.
std::string Read(int fd, bool oneLine = false) {
  std::string text;
  char buffer[65536];
  while (!(oneLine && text.ends_with('\n'))) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, kChildWaitMillis) <= 0) {
      ADD_FAILURE() << "the child wrote nothing more for " << kChildWaitMillis << " ms";
      break;
    }
    const ssize_t n = ::read(fd, buffer, oneLine ? 1 : sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!oneLine) ::close(fd);
  return text;
}

int Wait(const TChild& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kThreadLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  thread (\d+) line (\d+))");
const std::regex kDroppedLine(R"(\d{4}-.*Z WARN  log: (\d+) lines dropped: .*)");

TEST(LogTest, EveryLineLoggedBeforeACleanExitIsWrittenInOrderPerThread) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 5000;
  TChild child = Start({"lines", std::to_string(kThreads), std::to_string(kPerThread)});
  ::close(child.in);
  ::close(child.out);
  const auto lines = Lines(Read(child.err));
  EXPECT_EQ(Wait(child), 0);
  std::map<int, int> next;  // thread → the line number expected next
  std::smatch match;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], match, kThreadLine)) << "line " << i << ": " << lines[i];
    const int thread = std::stoi(match[1]);
    ASSERT_EQ(std::stoi(match[2]), next[thread]++) << "thread " << thread;
  }
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kPerThread) << "thread " << thread;
  // The last line came after every thread ended; its line break is escaped, not written.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  EXPECT_TRUE(lines.back().ends_with(" WARN  a message\\nwith a line break")) << lines.back();
}

TEST(LogTest, AReaderThatStopsReadingCostsCountedLinesNotAStall) {
  // Far more than the log buffers and a pipe holds, so lines must be dropped.
  constexpr int kLines = 200000;
  TChild child = Start({"burst", std::to_string(kLines)});
  // Nobody reads standard error until the child says it has logged everything.
  EXPECT_EQ(Read(child.out, true), "logged\n");
  // Then the child flushes and logs once more while standard error is read again.
  EXPECT_EQ(::write(child.in, "g", 1), 1);
  ::close(child.in);
  const auto lines = Lines(Read(child.err));
  ::close(child.out);
  EXPECT_EQ(Wait(child), 0);
  int written = 0, dropped = 0, notes = 0, last = -1;
  std::smatch match;
  for (const auto& line : lines) {
    if (std::regex_match(line, match, kThreadLine)) {
      const int number = std::stoi(match[2]);
      EXPECT_GT(number, last) << "out of order: " << line;
      last = number;
      ++written;
    } else if (std::regex_match(line, match, kDroppedLine)) {
      dropped += std::stoi(match[1]);
      ++notes;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_GT(notes, 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + dropped, kLines + 1);
  EXPECT_EQ(last, kLines) << "a line logged once the reader came back is kept";
}

TEST(LogTest, AStandardErrorThatFailsCostsCountedLinesAndNeverTheProcess) {
  constexpr int kLines = 2000;
  // Far below what the lines take, so most must fail.
  constexpr int kSizeLimit = 4096;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("log-test-" + std::to_string(::getpid()) + ".log");
  struct TCase {
    const char* name;
    bool sizeLimited;  // else: a pipe whose reader is gone (EPIPE; SIGPIPE by default)
  };
  for (const TCase c : {TCase{"closed pipe", false}, TCase{"file at its size limit (EFBIG; SIGXFSZ)", true}}) {
    std::vector<std::string> args{"dropped", std::to_string(kLines)};
    if (c.sizeLimited) args.push_back(std::to_string(kSizeLimit));
    TChild child = Start(args, c.sizeLimited ? file.string() : "");
    // The reader goes before the child writes a line.
    ::close(child.err);
    ::close(child.in);
    const std::string out = Read(child.out);
    ASSERT_EQ(Wait(child), 0) << c.name << ": the child did not exit by itself";
    ASSERT_TRUE(out.starts_with("dropped ")) << c.name << ": " << out;
    const int dropped = std::stoi(out.substr(8));
    int written = 0;
    if (c.sizeLimited) {
      std::ifstream in(file);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      EXPECT_LE(text.size(), static_cast<std::size_t>(kSizeLimit)) << c.name;
      for (char ch : text) written += ch == '\n';
      EXPECT_GT(written, 0) << c.name;
    }
    // A line cut off at the limit counts as dropped.
    EXPECT_EQ(written + dropped, kLines) << c.name;
  }
  std::filesystem::remove(file);
}

TEST(LogTest, EveryLineIsOneBoundedLineWithControlsAndSeparatorsEscaped) {
  struct TCase {
    std::string message;
    std::string shown;
  };
  const TCase cases[] = {
      {"plain Zo\xC3\xAB", "plain Zo\xC3\xAB"},
      {"a\nb\rc\td\x7f", "a\\nb\\rc\\x09d\\x7f"},
      {"C1 \xC2\x85 \xC2\x9B", "C1 \\u0085 \\u009b"},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", "\\u2028 and \\u2029"},
      // Not UTF-8: a stray byte, an overlong slash, a surrogate, a character cut short.
      {"\xFF \xC0\xAF \xED\xA0\x80 \xE2\x82", "\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
  };
  for (const TCase& c : cases) EXPECT_EQ(web::TLog::OneLine(c.message), c.shown) << c.shown;

  // A long message is cut between characters, marked, and kept within the bound.
  const std::string euros = "x" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  for (std::size_t bound : {20u, 21u, 22u, 23u}) {
    const std::string cut = web::TLog::OneLine(euros, bound);
    EXPECT_LE(cut.size(), bound);
    ASSERT_TRUE(cut.ends_with(" ...(cut)")) << cut;
    const std::string kept = cut.substr(0, cut.size() - 9);
    EXPECT_EQ((kept.size() - 1) % 3, 0u) << "a character was split at bound " << bound;
    EXPECT_TRUE(euros.starts_with(kept));
  }
  EXPECT_EQ(web::TLog::OneLine(euros, euros.size()), euros) << "a message that fits is not cut";
}

}  // namespace
