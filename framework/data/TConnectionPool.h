#pragma once
// Opened connections their owners have let go of, kept for the next owner to the same target:
// a new session then pays no connect (a login over the network, SQLite's schema read) and an
// ended one no disconnect. The owner resets a connection before it goes in; the pool is
// bounded in number, and a connection idle for longer than its time-out is closed instead of
// reused. The pool only keeps handles: closing them is the caller's, outside its lock.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/OdbcHandle.h"

namespace data {

class TConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct TIdle {
    std::string target;  // the connection string: only connections to the same target are shared
    OdbcHandle dbc;      // connected
    Clock::time_point since;
  };

  TConnectionPool(std::size_t capacity, Clock::duration maxIdle);
  ~TConnectionPool();  // what it still holds is freed unclosed: Drain first to close it
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // The connection to target kept most recently (the warmest), if any. Connections found
  // expired on the way are added to `expired` for the caller to close.
  std::optional<TIdle> Take(const std::string& target, std::vector<TIdle>& expired);
  // Keeps idle; returns what the pool no longer holds (the oldest past the capacity, expired
  // ones) for the caller to close.
  std::vector<TIdle> Give(TIdle idle);
  // Everything the pool holds, for closing at exit.
  std::vector<TIdle> Drain();
  std::size_t Size() const;

 private:
  // Moves at most a few expired connections, oldest first, to out: a call never pays for many.
  void Prune(Clock::time_point now, std::vector<TIdle>& out);

  const std::size_t capacity_;
  const Clock::duration maxIdle_;
  mutable std::mutex mutex_;
  std::deque<TIdle> idle_;  // oldest first
};

}  // namespace data
