/*
 * Admits connections under a total and a per-address cap, closing idle ones to make room. Admit
 * creates a TSlot, Idle and Busy move it in and out of its shard's lists, and its destruction ends
 * in Leave, which returns the counts. Shedding takes two steps: ShedLocked unlinks a slot under
 * the shard's lock and collects its connection, then Close tells it once that lock is released.
 * Report turns the counters raised on the way into a log line.
 */
#include "net/TConnectionTable.h"

#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>

#include "observe/TLog.h"
#include "observe/TMetrics.h"

namespace web {

namespace {

// Refusals and shortages are summed up in one log line at most this often.
constexpr auto kReportInterval = std::chrono::seconds(10);
// Shedding starts when this share of the total (1/16) is left, so a newcomer finds a free
// place instead of waiting for a shed connection to close.
constexpr std::size_t kHeadroomDivisor = 16;

// The host itself (a local proxy, its monitoring, a benchmark) is one address for many users.
bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

std::string Since(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  if (last == std::chrono::steady_clock::time_point{}) return "since start";
  return "in the last " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last).count()) + " s";
}

}  // namespace

TConnectionTable::TSlot::~TSlot() { table_.Leave(*this); }
void TConnectionTable::TSlot::Idle(std::weak_ptr<TSheddable> connection) { table_.MarkIdle(*this, std::move(connection)); }
void TConnectionTable::TSlot::Busy() { table_.MarkBusy(*this); }

TConnectionTable::TConnectionTable(TLimits limits, const TTrustedProxies& proxies, std::size_t shards)
    : limits_(limits), proxies_(proxies) {
  // At least one shard, even when 0 is asked for, because Admit takes the shard number modulo the
  // count. A shard holds a mutex and cannot be moved, hence the pointers.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i) shards_.push_back(std::make_unique<TShard>());
}

TConnectionTable::~TConnectionTable() = default;

std::unique_ptr<TConnectionTable::TSlot> TConnectionTable::Admit(const std::string& address, std::size_t shard) {
  TShedList shed;
  bool capped = !address.empty() && !proxies_.Trusts(address) && !IsLoopback(address);
  if (capped && !ReserveAddress(address, shed)) {
    Close(shed);
    return nullptr;
  }
  // The place is taken first, so loops admitting at once never pass the cap together.
  std::size_t before = open_.fetch_add(1, std::memory_order_acq_rel);
  // Shed connections count in open_ until they close, so they are subtracted here. The two
  // counters are read separately, and min keeps the difference from wrapping below zero.
  std::size_t staying = before - std::min(before, leaving_.load(std::memory_order_acquire));
  std::size_t headroom = std::max<std::size_t>(1, limits_.total / kHeadroomDivisor);
  // With a total of 1000 the headroom is 62: from 939 staying on, a newcomer sheds one idle
  // connection. With none to shed it is still admitted at up to 999 staying and refused at 1000. A
  // total of 8 gives a headroom of 1, so shedding starts when all 8 places are taken.
  if (staying + headroom > limits_.total && !ShedOldest(nullptr, shed) && staying >= limits_.total) {
    open_.fetch_sub(1, std::memory_order_acq_rel);
    if (capped) ReleaseAddress(address);
    counts_.refusedTotal.fetch_add(1, std::memory_order_relaxed);
    Close(shed);
    return nullptr;
  }
  Metrics().openConnections++;
  TShard& home = *shards_[shard % shards_.size()];
  auto slot = std::make_unique<TSlot>(*this, home, address, capped);
  if (capped) {
    std::lock_guard lock(home.mutex);
    // The map keeps its elements in place when it rehashes, so this pointer stays good until Leave
    // erases the entry with the address's last slot here.
    slot->addressIdle_ = &home.addresses[address];
    ++slot->addressIdle_->slots;
  }
  Close(shed);
  return slot;
}

bool TConnectionTable::ReserveAddress(const std::string& address, TShedList& shed) {
  std::unique_lock lock(addressMutex_);
  if (openPerAddress_[address] >= limits_.perAddress) {
    // ShedOldest locks shards. No path holds a shard's lock and this one together, so two threads
    // cannot block each other by taking them in opposite order.
    lock.unlock();
    // The address's own oldest idle connection makes room; others' are not touched.
    bool made = ShedOldest(&address, shed);
    lock.lock();
    if (!made) {
      counts_.refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
      lastRefusedAddress_ = address;
      // The lookups above create a zero entry for an unknown address; dropping it keeps refused
      // addresses from piling up in the map.
      if (openPerAddress_[address] == 0) openPerAddress_.erase(address);
      return false;
    }
  }
  // After a shed the count passes the cap until the old connection leaves: with a cap of 4 it goes
  // to 5, and Leave brings it back to 4.
  ++openPerAddress_[address];
  return true;
}

void TConnectionTable::ReleaseAddress(const std::string& address) {
  std::lock_guard lock(addressMutex_);
  auto found = openPerAddress_.find(address);
  if (found != openPerAddress_.end() && --found->second == 0) openPerAddress_.erase(found);
}

bool TConnectionTable::ShedOldest(const std::string* address, TShedList& shed) {
  // The oldest over the shards, each looked at under its own lock; one that emptied
  // meanwhile is passed over on the next round.
  for (std::size_t round = 0; round <= shards_.size(); ++round) {
    // Only the shard is remembered, not the slot, which may be destroyed once the lock is
    // released. With 4 shards there are up to 5 rounds; losing the race in all of them returns
    // false, just as finding nothing idle does.
    TShard* oldest = nullptr;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mutex);
      const TSlot* front = nullptr;
      if (!address) {
        if (!shard->idle.empty()) front = &shard->idle.front();
      } else if (auto found = shard->addresses.find(*address); found != shard->addresses.end()) {
        if (!found->second.idle.empty()) front = &found->second.idle.front();
      }
      if (front && front->idleSince_ < since) {
        since = front->idleSince_;
        oldest = shard.get();
      }
    }
    if (!oldest) return false;
    std::lock_guard lock(oldest->mutex);
    TSlot* front = nullptr;
    if (!address) {
      if (!oldest->idle.empty()) front = &oldest->idle.front();
    } else if (auto found = oldest->addresses.find(*address); found != oldest->addresses.end()) {
      if (!found->second.idle.empty()) front = &found->second.idle.front();
    }
    if (front) {
      ShedLocked(*front, shed);
      return true;
    }
  }
  return false;
}

std::size_t TConnectionTable::DescriptorsExhausted(std::size_t count) {
  TShedList shed;
  counts_.acceptFailures.fetch_add(1, std::memory_order_relaxed);
  // A slot whose connection object is already gone is unlinked but adds nothing to shed, so the
  // loop goes on to another.
  while (shed.size() < count && ShedOldest(nullptr, shed)) {
  }
  std::size_t shedCount = shed.size();
  Close(shed);
  return shedCount;
}

std::size_t TConnectionTable::ShedIdle() {
  TShedList shed;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    while (!shard->idle.empty()) ShedLocked(shard->idle.front(), shed);
  }
  std::size_t shedCount = shed.size();
  Close(shed);
  return shedCount;
}

void TConnectionTable::ShedLocked(TSlot& slot, TShedList& shed) {
  slot.shard_.idle.erase(TShardList::s_iterator_to(slot));
  if (slot.addressIdle_) slot.addressIdle_->idle.erase(TAddressList::s_iterator_to(slot));
  slot.idle_ = false;
  slot.leaving_ = true;
  leaving_.fetch_add(1, std::memory_order_acq_rel);
  counts_.shed.fetch_add(1, std::memory_order_relaxed);
  if (auto connection = slot.connection_.lock()) shed.push_back(std::move(connection));
}

void TConnectionTable::Close(TShedList& shed) {
  // Dropping the last reference may destroy a connection together with its slot, and Leave then
  // locks the shard; a caller still holding that lock would block itself.
  for (const auto& connection : shed) connection->Shed();
  shed.clear();
}

void TConnectionTable::MarkIdle(TSlot& slot, std::weak_ptr<TSheddable> connection) {
  std::lock_guard lock(slot.shard_.mutex);
  // An idle slot keeps its position and time, since linking a hook twice would corrupt the list. A
  // shed slot stays out of the lists until Busy clears leaving_, so it is not shed twice.
  if (slot.idle_ || slot.leaving_) return;
  slot.idle_ = true;
  // Taken under the lock, so times within a list never decrease and the front is its oldest, which
  // ShedOldest relies on.
  slot.idleSince_ = std::chrono::steady_clock::now();
  // The same connection each time: set once, so a request costs no reference count.
  if (slot.connection_.expired()) slot.connection_ = std::move(connection);
  slot.shard_.idle.push_back(slot);
  if (slot.addressIdle_) slot.addressIdle_->idle.push_back(slot);
}

void TConnectionTable::MarkBusy(TSlot& slot) {
  std::lock_guard lock(slot.shard_.mutex);
  if (slot.idle_) {
    slot.shard_.idle.erase(TShardList::s_iterator_to(slot));
    if (slot.addressIdle_) slot.addressIdle_->idle.erase(TAddressList::s_iterator_to(slot));
    slot.idle_ = false;
  }
  // A request beat the shed to the connection: it stays, and holds its place again.
  if (slot.leaving_) {
    slot.leaving_ = false;
    leaving_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void TConnectionTable::Leave(TSlot& slot) {
  {
    std::lock_guard lock(slot.shard_.mutex);
    if (slot.idle_) {
      slot.shard_.idle.erase(TShardList::s_iterator_to(slot));
      if (slot.addressIdle_) slot.addressIdle_->idle.erase(TAddressList::s_iterator_to(slot));
    }
    // leaving_ falls before open_, so a concurrent Admit may see one staying too many rather than
    // one too few: 100 open with 1 leaving is 99, briefly 100, then 99.
    if (slot.leaving_) leaving_.fetch_sub(1, std::memory_order_acq_rel);
    if (slot.addressIdle_ && --slot.addressIdle_->slots == 0) slot.shard_.addresses.erase(slot.address_);
  }
  if (slot.capped_) ReleaseAddress(slot.address_);
  open_.fetch_sub(1, std::memory_order_acq_rel);
  Metrics().openConnections--;
}

void TConnectionTable::Report(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(reportMutex_);
  if (lastReport_ != std::chrono::steady_clock::time_point{} && now - lastReport_ < kReportInterval) return;
  TCounts counts = Counts();
  TCounts d{counts.refusedTotal - reported_.refusedTotal, counts.refusedPerAddress - reported_.refusedPerAddress,
            counts.shed - reported_.shed, counts.acceptFailures - reported_.acceptFailures};
  // A quiet check leaves lastReport_ alone, so a refusal 95 seconds after the last line is
  // reported as "in the last 95 s".
  if (d.refusedTotal + d.refusedPerAddress + d.shed + d.acceptFailures == 0) return;
  std::string since = Since(lastReport_, now);
  if (d.acceptFailures > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    TLog::Error("out of file descriptors (limit " + std::to_string(limit.rlim_cur) + "): accept failed " +
                std::to_string(d.acceptFailures) + " times " + since +
                "; idle connections are shed to recover; raise LimitNOFILE or lower --max-connections");
  }
  if (d.refusedTotal + d.refusedPerAddress + d.shed > 0) {
    std::string refusedFrom;
    {
      std::lock_guard addresses(addressMutex_);
      refusedFrom = lastRefusedAddress_;
    }
    TLog::Warning("connections " + since + ": " + std::to_string(d.shed) + " idle shed, " +
                  std::to_string(d.refusedTotal) + " refused at the cap of " + std::to_string(limits_.total) + ", " +
                  std::to_string(d.refusedPerAddress) + " refused at " + std::to_string(limits_.perAddress) +
                  " per address; " + std::to_string(Open()) + " open" +
                  (d.refusedPerAddress == 0 ? std::string()
                                            : "; the last refused came from " + refusedFrom +
                                                  ": if many people share it, raise --max-connections-per-address "
                                                  "or list their proxy with --trusted-proxy"));
  }
  // The snapshot is stored rather than fresh totals, so events counted while the line was being
  // written fall into the next one.
  reported_ = counts;
  lastReport_ = now;
}

TConnectionTable::TCounts TConnectionTable::Counts() const {
  // Counters are loaded one by one and shards locked in turn, so the figures need not belong to
  // one instant.
  TCounts counts;
  counts.refusedTotal = counts_.refusedTotal.load(std::memory_order_relaxed);
  counts.refusedPerAddress = counts_.refusedPerAddress.load(std::memory_order_relaxed);
  counts.shed = counts_.shed.load(std::memory_order_relaxed);
  counts.acceptFailures = counts_.acceptFailures.load(std::memory_order_relaxed);
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    counts.idle += shard->idle.size();
  }
  return counts;
}

}  // namespace web
