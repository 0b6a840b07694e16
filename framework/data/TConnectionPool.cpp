/*
 * Idle connections sit in one deque under one mutex: Give appends at the back, Take searches from
 * the back, and expiry and eviction work from the front. Every change in the deque's length is
 * mirrored in TDataStats::pooledConnections, a counter that outlives the pool.
 */
#include "data/TConnectionPool.h"

#include <utility>

#include "data/TDataStats.h"

namespace data {
namespace {

// Expired connections one call moves out at most: closing one costs 30-70 us.
constexpr std::size_t kPrunePerCall = 2;

}  // namespace

TConnectionPool::TConnectionPool(std::size_t capacity, Clock::duration maxIdle)
    : capacity_(capacity), maxIdle_(maxIdle) {}

TConnectionPool::~TConnectionPool() {
  TDataStats::pooledConnections.fetch_sub(idle_.size(), std::memory_order_relaxed);
}

void TConnectionPool::Prune(Clock::time_point now, std::vector<TIdle>& out) {
  // Stops at the first entry still fresh, which relies on the deque being ordered by since.
  for (std::size_t n = 0; n < kPrunePerCall && !idle_.empty() && now - idle_.front().since > maxIdle_; ++n) {
    out.push_back(std::move(idle_.front()));
    idle_.pop_front();
    TDataStats::pooledConnections.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::optional<TConnectionPool::TIdle> TConnectionPool::Take(const std::string& target, std::vector<TIdle>& expired) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  Prune(now, expired);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->target != target) continue;
    // The newest of a target is expired only when all of its others are too: connect afresh.
    if (now - it->since > maxIdle_) return std::nullopt;
    TIdle taken = std::move(*it);
    // A reverse iterator's base() is one element further on, so stepping once first yields the
    // entry just moved from.
    idle_.erase(std::next(it).base());
    TDataStats::pooledConnections.fetch_sub(1, std::memory_order_relaxed);
    return taken;
  }
  return std::nullopt;
}

std::vector<TConnectionPool::TIdle> TConnectionPool::Give(TIdle idle) {
  std::vector<TIdle> out;
  std::lock_guard lock(mutex_);
  // The incoming connection's since serves as the current time here, so the caller must stamp it
  // just before giving.
  Prune(idle.since, out);
  if (capacity_ == 0) {
    out.push_back(std::move(idle));
    return out;
  }
  // A swap leaves the counter alone: with capacity 2 holding A and B, giving C returns A and keeps
  // two.
  if (idle_.size() >= capacity_) {
    out.push_back(std::move(idle_.front()));
    idle_.pop_front();
  } else {
    TDataStats::pooledConnections.fetch_add(1, std::memory_order_relaxed);
  }
  idle_.push_back(std::move(idle));
  return out;
}

std::vector<TConnectionPool::TIdle> TConnectionPool::Drain() {
  std::lock_guard lock(mutex_);
  std::vector<TIdle> out;
  for (auto& idle : idle_) out.push_back(std::move(idle));
  // Moved-from entries still count in size(), so this must precede clear().
  TDataStats::pooledConnections.fetch_sub(idle_.size(), std::memory_order_relaxed);
  idle_.clear();
  return out;
}

std::size_t TConnectionPool::Size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace data
