#pragma once
// The open connections, counted in total and per client address, with the idle keep-alive
// ones in the order they fell idle. Near a limit the oldest idle connection is shed to make
// room, so a crowd of silent connections cannot keep a real user out; only when nothing can
// be shed is a new connection refused. Refusals and descriptor shortages are counted here
// and logged as one summary line per interval. Each event loop keeps its own idle order
// under its own lock (a request marks idle and busy there only); the counts in total and per
// address stay exact, and the oldest idle over every loop is looked for only when a place is needed.
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Posts the close to the connection's own loop; a connection busy by then stays open.
  virtual void Shed() = 0;
};

class TConnectionTable {
 public:
  struct TLimits {
    std::size_t total;
    std::size_t perAddress;
  };

 private:
  struct TShard;
  struct TAddressIdle;

 public:
  // A connection's place in the table; leaving it (destruction) frees the place. Idle and
  // Busy come on the connection's own loop and take only that loop's shard.
  class TSlot {
   public:
    TSlot(TConnectionTable& table, TShard& shard, std::string address, bool capped)
        : table_(table), shard_(shard), address_(std::move(address)), capped_(capped) {}
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    // The connection waits for a request: it may be shed from now on.
    void Idle(std::weak_ptr<TSheddable> connection);
    // A request began: it is no longer shed.
    void Busy();

   private:
    friend class TConnectionTable;
    using THook = boost::intrusive::list_member_hook<>;
    TConnectionTable& table_;
    TShard& shard_;
    const std::string address_;
    const bool capped_;                  // counted against the per-address cap
    TAddressIdle* addressIdle_ = nullptr;  // its address's idle list in the shard (capped only)
    std::chrono::steady_clock::time_point idleSince_{};
    bool idle_ = false;
    bool leaving_ = false;  // shed: closing on its loop unless a request came first
    std::weak_ptr<TSheddable> connection_;
    THook shardHook_;    // in the shard's idle order
    THook addressHook_;  // in its address's idle order in the shard
  };

  // proxies: their connections count toward the total only; one proxy carries many users.
  // The same holds for loopback peers. shards: one per event loop, each with its own lock.
  TConnectionTable(TLimits limits, const TTrustedProxies& proxies, std::size_t shards = 1);
  ~TConnectionTable();

  // A place for a new connection from address on the loop whose shard is given, or nullptr
  // when the table is full of busy connections (total) or the address has its share of busy ones.
  std::unique_ptr<TSlot> Admit(const std::string& address, std::size_t shard = 0);
  // Accept failed for want of descriptors: sheds up to count of the oldest idle
  // connections and returns how many it shed.
  std::size_t DescriptorsExhausted(std::size_t count);
  // Closes every idle keep-alive connection (a hand-over: a proxy must stop reusing them); how many.
  std::size_t ShedIdle();
  // Writes the summary line of refusals and shortages when one is due; called from a timer.
  void Report(std::chrono::steady_clock::time_point now);

  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }
  const TLimits& Limits() const { return limits_; }

  // Totals since start, for the metrics route.
  using TCounts = TConnectionCounts;
  TCounts Counts() const;

 private:
  using TShardList = boost::intrusive::list<
      TSlot, boost::intrusive::member_hook<TSlot, TSlot::THook, &TSlot::shardHook_>>;
  using TAddressList = boost::intrusive::list<
      TSlot, boost::intrusive::member_hook<TSlot, TSlot::THook, &TSlot::addressHook_>>;
  struct TAddressIdle {
    TAddressList idle;      // oldest first
    std::size_t slots = 0;  // the address's connections on this shard
  };
  // One loop's idle connections, oldest first; its lock is taken by other loops only to shed.
  struct alignas(64) TShard {
    std::mutex mutex;
    TShardList idle;
    std::unordered_map<std::string, TAddressIdle> addresses;  // capped addresses only
  };
  using TShedList = std::vector<std::shared_ptr<TSheddable>>;

  void Leave(TSlot& slot);
  void MarkIdle(TSlot& slot, std::weak_ptr<TSheddable> connection);
  void MarkBusy(TSlot& slot);
  // Reserves a place for a capped address, shedding its oldest idle connection at its cap;
  // false when it has none to shed.
  bool ReserveAddress(const std::string& address, TShedList& shed);
  void ReleaseAddress(const std::string& address);
  // Sheds the oldest idle connection over every shard (of address only, when given).
  bool ShedOldest(const std::string* address, TShedList& shed);
  // Under the shard's lock: takes an idle connection out of both orders and asks it to close.
  void ShedLocked(TSlot& slot, TShedList& shed);
  // Shed() posts only, but the last reference may go with it: both happen after unlocking.
  static void Close(TShedList& shed);

  const TLimits limits_;
  const TTrustedProxies& proxies_;
  std::vector<std::unique_ptr<TShard>> shards_;
  // Places held, and those shed but not yet closed (their places are already given away).
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> leaving_{0};
  // The per-address counts, exact, taken only for addresses the cap applies to.
  std::mutex addressMutex_;
  std::unordered_map<std::string, std::size_t> openPerAddress_;
  std::string lastRefusedAddress_;  // named in the summary line, with the way out
  struct TAtomicCounts {
    std::atomic<std::uint64_t> refusedTotal{0}, refusedPerAddress{0}, shed{0}, acceptFailures{0};
  } counts_;
  std::mutex reportMutex_;
  TCounts reported_;  // the counts at the last summary line
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace web
