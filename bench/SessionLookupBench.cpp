// How session lookups scale across threads with one lock, a reader-writer lock, or a lock per
// shard: every thread finds random live sessions while one thread keeps adding and removing.
// Build and run by hand (not part of the build):
//   g++ -std=c++20 -O2 -pthread bench/SessionLookupBench.cpp -o /tmp/lookup && /tmp/lookup
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sessions in the table, and lookups each thread makes.
constexpr int kSessions = 50000;
constexpr int kLookups = 500000;
constexpr std::size_t kShards = 64;

using Table = std::map<std::string, std::shared_ptr<int>, std::less<>>;

struct alignas(64) OneLock {
  std::mutex mutex;
  Table table;
  std::shared_ptr<int> Find(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }
  void Put(const std::string& id) {
    std::lock_guard lock(mutex);
    table[id] = std::make_shared<int>(0);
  }
  void Drop(const std::string& id) {
    std::lock_guard lock(mutex);
    table.erase(id);
  }
};

struct ReaderWriter {
  std::shared_mutex mutex;
  Table table;
  std::shared_ptr<int> Find(const std::string& id) {
    std::shared_lock lock(mutex);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }
  void Put(const std::string& id) {
    std::unique_lock lock(mutex);
    table[id] = std::make_shared<int>(0);
  }
  void Drop(const std::string& id) {
    std::unique_lock lock(mutex);
    table.erase(id);
  }
};

struct Sharded {
  std::array<OneLock, kShards> shards;
  OneLock& Of(const std::string& id) { return shards[std::hash<std::string>{}(id) % kShards]; }
  std::shared_ptr<int> Find(const std::string& id) { return Of(id).Find(id); }
  void Put(const std::string& id) { Of(id).Put(id); }
  void Drop(const std::string& id) { Of(id).Drop(id); }
};

std::string Id(std::uint64_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ull),
                static_cast<unsigned long long>(n));
  return text;
}

// Sessions begin and end at this pace beside the lookups: a busy server's churn.
constexpr auto kChurnPause = std::chrono::microseconds(20);

const std::vector<std::string>& Ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> all;
    for (int i = 0; i < 2 * kSessions; ++i) all.push_back(Id(i));
    return all;
  }();
  return ids;
}

template <class T>
double Run(int threads) {
  T table;
  const auto& ids = Ids();
  for (int i = 0; i < kSessions; ++i) table.Put(ids[i]);
  std::atomic<bool> done{false};
  // Lookups always find a session: the churn replaces the second half of the table only.
  std::thread churn([&] {
    for (std::size_t i = 0; !done; ++i) {
      table.Drop(ids[kSessions / 2 + i % (kSessions / 2)]);
      table.Put(ids[kSessions / 2 + i % (kSessions / 2)]);
      std::this_thread::sleep_for(kChurnPause);
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> finders;
  for (int t = 0; t < threads; ++t) {
    finders.emplace_back([&, t] {
      std::mt19937_64 random(t);
      for (int i = 0; i < kLookups; ++i) table.Find(ids[random() % kSessions]);
    });
  }
  for (auto& f : finders) f.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  churn.join();
  return threads * kLookups / seconds / 1e6;
}

}  // namespace

int main() {
  for (int threads : {1, 4, 16}) {
    std::printf("%2d threads: one lock %.1f M/s, reader-writer %.1f M/s, %zu shards %.1f M/s\n", threads,
                Run<OneLock>(threads), Run<ReaderWriter>(threads), kShards, Run<Sharded>(threads));
  }
}
