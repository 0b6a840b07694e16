#pragma once
// The open connections, counted in total and per client address, with the idle keep-alive
// ones in the order they fell idle. Near a limit the oldest idle connection is shed to make
// room, so a crowd of silent connections cannot keep a real user out; only when nothing can
// be shed is a new connection refused. Refusals and descriptor shortages are counted here
// and logged as one summary line per interval.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/TTrustedProxies.h"
#include "observe/TMetrics.h"

namespace web {

// A connection that can be closed from another thread when it is idle.
class TSheddable {
 public:
  virtual ~TSheddable() = default;
  // Posts the close to the connection's own strand; a connection busy by then stays open.
  virtual void Shed() = 0;
};

class TConnectionTable {
 public:
  struct TLimits {
    std::size_t total;
    std::size_t perAddress;
  };

  // A connection's place in the table; leaving it (destruction) frees the place.
  class TSlot {
   public:
    TSlot(TConnectionTable& table, std::uint64_t id) : table_(table), id_(id) {}
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    // The connection waits for a request: it may be shed from now on.
    void Idle(std::weak_ptr<TSheddable> connection);
    // A request began: it is no longer shed.
    void Busy();

   private:
    TConnectionTable& table_;
    const std::uint64_t id_;
  };

  // proxies: their connections count toward the total only; one proxy carries many users.
  // The same holds for loopback peers.
  TConnectionTable(TLimits limits, const TTrustedProxies& proxies);

  // A place for a new connection from address, or nullptr when the table is full of busy
  // connections (total) or the address has its share of busy ones.
  std::unique_ptr<TSlot> Admit(const std::string& address);
  // Accept failed for want of descriptors: sheds up to count of the oldest idle
  // connections and returns how many it shed.
  std::size_t DescriptorsExhausted(std::size_t count);
  // Closes every idle keep-alive connection (a hand-over: a proxy must stop reusing them); how many.
  std::size_t ShedIdle();
  // Writes the summary line of refusals and shortages when one is due; called from a timer.
  void Report(std::chrono::steady_clock::time_point now);

  std::size_t Open() const;
  const TLimits& Limits() const { return limits_; }

  // Totals since start, for the metrics route.
  using TCounts = TConnectionCounts;
  TCounts Counts() const;

 private:
  struct TEntry {
    std::string address;
    std::uint64_t idleSince = 0;  // its place in the idle order; 0 while busy
    bool leaving = false;         // shed: closing on its strand unless a request came first
    std::weak_ptr<TSheddable> connection;
  };
  struct TAddress {
    std::size_t open = 0;
    std::map<std::uint64_t, std::uint64_t> idle;  // idle order -> connection id
  };

  void Leave(std::uint64_t id);
  void MarkIdle(std::uint64_t id, std::weak_ptr<TSheddable> connection);
  void MarkBusy(std::uint64_t id);
  // Under the lock: takes an idle connection out of both orders and asks it to close.
  using TShedList = std::vector<std::shared_ptr<TSheddable>>;
  void ShedLocked(std::uint64_t id, TShedList& shed);
  // Shed() posts only, but the last reference may go with it: both happen after unlocking.
  static void Close(TShedList& shed);

  const TLimits limits_;
  const TTrustedProxies& proxies_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, TEntry> entries_;
  std::unordered_map<std::string, TAddress> addresses_;
  std::map<std::uint64_t, std::uint64_t> idle_;  // idle order -> connection id, oldest first
  std::size_t leaving_ = 0;  // shed, not yet closed: their places are already given away
  std::uint64_t nextId_ = 1;
  std::uint64_t nextIdle_ = 1;
  TCounts counts_;
  TCounts reported_;  // the counts at the last summary line
  std::string lastRefusedAddress_;  // named in the summary line, with the way out
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace web
