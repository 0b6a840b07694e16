// A program that logs and exits, for the log's tests: what reaches standard error shows
// what a clean exit keeps. Modes:
//   lines <threads> <lines per thread>: every thread logs "thread T line I", then main returns.
//   burst <lines>: logs at once, says "logged" on standard output, waits for a byte on
//   standard input, flushes, logs one line more and returns.
//   dropped <lines> [file size limit]: logs, flushes and says on standard output how many
//   lines the log dropped; for a standard error that fails (a closed pipe, a full file).
//   It starts logging at the end of standard input.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "observe/TLog.h"

namespace {

void Lines(int threads, int perThread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) {
        web::TLog::Info("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::strcmp(argv[1], "lines") == 0) {
    Lines(std::atoi(argv[2]), std::atoi(argv[3]));
    web::TLog::Warning("a message\nwith a line break");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "burst") == 0) {
    const int lines = std::atoi(argv[2]);
    Lines(1, lines);
    std::puts("logged");
    std::fflush(stdout);
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    web::TLog::Flush();
    web::TLog::Info("thread 0 line " + std::to_string(lines));
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "dropped") == 0) {
    if (argc == 4) {
      const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
      rlimit size{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 4;
    }
    // Not a line before the test has closed its end of standard error: it closes standard
    // input after that, so end of input is the leave to start.
    char ignored = 0;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    Lines(1, std::atoi(argv[2]));
    web::TLog::Flush();
    std::printf("dropped %llu\n", static_cast<unsigned long long>(web::TLog::Dropped()));
    return 0;
  }
  return 2;
}
