// The log over a real process: what a program logs before a clean exit all reaches standard
// error, in order per thread, and a reader that stops reading costs lines, never a stall.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

TChild Start(const std::vector<std::string>& args) {
  std::array<int, 2> in{}, out{}, err{};
  EXPECT_EQ(::pipe(in.data()), 0);
  EXPECT_EQ(::pipe(out.data()), 0);
  EXPECT_EQ(::pipe(err.data()), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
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

}  // namespace
