/*
 * Gathers answer times by label and reduces them to percentiles, and samples the CPU time and
 * memory of processes. Add and Merge fill the raw samples without a lock, so an object must not be
 * used by two threads at once; Summaries then sorts them in place.
 */
#include "TLatencies.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bench {

void TLatencies::Add(const std::string& label, std::chrono::steady_clock::duration took) {
  auto [it, added] = micros_.try_emplace(label);
  // The map sorts by name, so the order of first appearance has to be kept separately.
  if (added) order_.push_back(label);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // 32 bits hold about 71 minutes in microseconds; a longer time is stored as the largest value
  // instead of wrapping round to a small one.
  it->second.push_back(static_cast<std::uint32_t>(std::min<long long>(micros, UINT32_MAX)));
}

void TLatencies::Merge(TLatencies&& other) {
  for (const std::string& label : other.order_) {
    auto [it, added] = micros_.try_emplace(label);
    if (added) order_.push_back(label);
    auto& from = other.micros_[label];
    it->second.insert(it->second.end(), from.begin(), from.end());
  }
}

TLatencies::TSummary TLatencies::Summarise(std::string label, std::vector<std::uint32_t>& micros) {
  TSummary s{.label = std::move(label), .count = micros.size()};
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  // Needs the sorted samples and at least one of them. With 10 samples, p50 takes index 5 and p99
  // index 9 (9.9 cut down); the result is turned into milliseconds.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))] / 1e3; };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = micros.back() / 1e3;
  return s;
}

std::vector<TLatencies::TSummary> TLatencies::Summaries(const std::vector<std::string>& notEvents) {
  std::vector<TSummary> out;
  std::vector<std::uint32_t> events;
  for (const std::string& label : order_) {
    auto& micros = micros_[label];
    if (std::find(notEvents.begin(), notEvents.end(), label) == notEvents.end()) {
      // The raw samples are pooled because overall percentiles cannot be worked out from those of
      // the single labels.
      events.insert(events.end(), micros.begin(), micros.end());
    }
    out.push_back(Summarise(label, micros));
  }
  out.push_back(Summarise("all events", events));
  return out;
}

TProcessSample TProcessSample::Read(int pid) {
  TProcessSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // An unreadable entry, as for a process that has ended, returns with ok still false.
  if (!std::getline(stat, text)) return s;
  // The command name may hold spaces; the fields after it are counted from its closing ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // The kernel counts these times in clock ticks, hence the division by ticks per second.
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    // On lines whose second word is not a number, value ends up 0, which does no harm as their
    // keys are not among those below.
    words >> key >> value;
    if (key == "VmRSS:") s.rssKiB = value;
    if (key == "VmHWM:") s.peakKiB = value;
    if (key == "Threads:") s.threads = value;
  }
  s.ok = true;
  return s;
}

double OwnCpuSeconds() {
  rusage usage{};
  // RUSAGE_SELF adds up all threads of this process.
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench
