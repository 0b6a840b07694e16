#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Answer times per kind of request, in microseconds; one per browser, merged at the end, so
// that recording takes no lock.
class TLatencies {
 public:
  void Add(const std::string& label, std::chrono::steady_clock::duration took);
  void Merge(TLatencies&& other);

  struct TSummary {
    std::string label;
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
  };
  // One line per label in first-recorded order, then "all events" over every label but
  // the excluded (page loads and close notices are requests, not events).
  std::vector<TSummary> Summaries(const std::vector<std::string>& notEvents);

 private:
  static TSummary Summarise(std::string label, std::vector<std::uint32_t>& micros);

  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::uint32_t>> micros_;
};

// CPU and memory of a process, from /proc.
struct TProcessSample {
  bool ok = false;
  double cpuSeconds = 0;  // user + system
  long rssKiB = 0;
  long peakKiB = 0;
  long threads = 0;
  static TProcessSample Read(int pid);
};

// This process's own CPU time (user + system), in seconds.
double OwnCpuSeconds();

}  // namespace bench
