// Lines per second the log takes from many threads at once, as the event path sees it:
// the time until every thread's last call returned, and until the last line was written.
// Run with standard error sent where the server's goes (a file, a pipe, /dev/null).
// Usage: log_bench [threads=32] [lines per thread=20000] [pause between lines in us=0]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "observe/TLog.h"

namespace {

constexpr int kDefaultThreads = 32;
constexpr int kDefaultLinesPerThread = 20000;

}  // namespace

int main(int argc, char* argv[]) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : kDefaultThreads;
  const int lines = argc > 2 ? std::atoi(argv[2]) : kDefaultLinesPerThread;
  // A pause between one thread's lines, as a server logs between events (0: none).
  const auto pause = std::chrono::microseconds(argc > 3 ? std::atoi(argv[3]) : 0);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  // Each call's duration, in nanoseconds, per thread.
  std::vector<std::vector<long long>> durations(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines, pause, &durations] {
      durations[t].reserve(lines);
      for (int i = 0; i < lines; ++i) {
        std::string message = "session 3f2a9c1b: UnimButJob.click ran (thread " + std::to_string(t) + ", line " +
                              std::to_string(i) + ")";
        const auto before = Clock::now();
        web::TLog::Info(message);
        durations[t].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto called = Clock::now();
  web::TLog::Flush();
  const auto written = Clock::now();
  const double total = static_cast<double>(threads) * lines;
  auto seconds = [&](Clock::time_point end) { return std::chrono::duration<double>(end - start).count(); };
  std::printf("%d threads x %d lines: %.0f lines/s returned to the callers, %.0f lines/s written\n", threads, lines,
              total / seconds(called), total / seconds(written));
  std::vector<long long> all;
  for (const auto& d : durations) all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))] / 1000.0; };
  std::printf("per call: p50 %.1f us, p99 %.1f us, max %.1f us\n", at(0.5), at(0.99), at(1.0));
  return 0;
}
