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

TConnectionTable::TSlot::~TSlot() { table_.Leave(id_); }
void TConnectionTable::TSlot::Idle(std::weak_ptr<TSheddable> connection) { table_.MarkIdle(id_, std::move(connection)); }
void TConnectionTable::TSlot::Busy() { table_.MarkBusy(id_); }

TConnectionTable::TConnectionTable(TLimits limits, const TTrustedProxies& proxies)
    : limits_(limits), proxies_(proxies) {}

std::unique_ptr<TConnectionTable::TSlot> TConnectionTable::Admit(const std::string& address) {
  TShedList shed;
  std::unique_ptr<TSlot> slot;
  {
    std::lock_guard lock(mutex_);
    TAddress& from = addresses_[address];
    bool capped = !address.empty() && !proxies_.Trusts(address) && !IsLoopback(address);
    bool refused = false;
    if (capped && from.open >= limits_.perAddress) {
      // The address's own oldest idle connection makes room; others' are not touched.
      if (from.idle.empty()) {
        ++counts_.refusedPerAddress;
        lastRefusedAddress_ = address;
        refused = true;
      } else {
        ShedLocked(from.idle.begin()->second, shed);
      }
    }
    std::size_t staying = entries_.size() - leaving_;
    std::size_t headroom = std::max<std::size_t>(1, limits_.total / kHeadroomDivisor);
    if (!refused && staying + headroom > limits_.total) {
      if (!idle_.empty()) {
        ShedLocked(idle_.begin()->second, shed);
      } else if (staying >= limits_.total) {
        ++counts_.refusedTotal;
        refused = true;
      }
    }
    if (refused) {
      if (from.open == 0) addresses_.erase(address);
    } else {
      std::uint64_t id = nextId_++;
      entries_.emplace(id, TEntry{address, 0, false, {}});
      ++from.open;
      Metrics().openConnections++;
      slot = std::make_unique<TSlot>(*this, id);
    }
  }
  Close(shed);
  return slot;
}

std::size_t TConnectionTable::DescriptorsExhausted(std::size_t count) {
  TShedList shed;
  {
    std::lock_guard lock(mutex_);
    ++counts_.acceptFailures;
    while (shed.size() < count && !idle_.empty()) ShedLocked(idle_.begin()->second, shed);
  }
  std::size_t shedCount = shed.size();
  Close(shed);
  return shedCount;
}

std::size_t TConnectionTable::ShedIdle() {
  TShedList shed;
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) ShedLocked(idle_.begin()->second, shed);
  }
  std::size_t shedCount = shed.size();
  Close(shed);
  return shedCount;
}

void TConnectionTable::ShedLocked(std::uint64_t id, TShedList& shed) {
  TEntry& entry = entries_.at(id);
  idle_.erase(entry.idleSince);
  addresses_[entry.address].idle.erase(entry.idleSince);
  entry.idleSince = 0;
  entry.leaving = true;
  ++leaving_;
  ++counts_.shed;
  if (auto connection = entry.connection.lock()) shed.push_back(std::move(connection));
}

void TConnectionTable::Close(TShedList& shed) {
  for (const auto& connection : shed) connection->Shed();
  shed.clear();
}

void TConnectionTable::MarkIdle(std::uint64_t id, std::weak_ptr<TSheddable> connection) {
  std::lock_guard lock(mutex_);
  TEntry& entry = entries_.at(id);
  if (entry.idleSince != 0 || entry.leaving) return;
  entry.idleSince = nextIdle_++;
  entry.connection = std::move(connection);
  idle_.emplace(entry.idleSince, id);
  addresses_[entry.address].idle.emplace(entry.idleSince, id);
}

void TConnectionTable::MarkBusy(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  TEntry& entry = entries_.at(id);
  if (entry.idleSince != 0) {
    idle_.erase(entry.idleSince);
    addresses_[entry.address].idle.erase(entry.idleSince);
    entry.idleSince = 0;
  }
  // A request beat the shed to the connection: it stays, and holds its place again.
  if (entry.leaving) {
    entry.leaving = false;
    --leaving_;
  }
}

void TConnectionTable::Leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  TEntry& entry = found->second;
  auto from = addresses_.find(entry.address);
  if (entry.idleSince != 0) {
    idle_.erase(entry.idleSince);
    from->second.idle.erase(entry.idleSince);
  }
  if (entry.leaving) --leaving_;
  if (--from->second.open == 0) addresses_.erase(from);
  entries_.erase(found);
  Metrics().openConnections--;
}

void TConnectionTable::Report(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (lastReport_ != std::chrono::steady_clock::time_point{} && now - lastReport_ < kReportInterval) return;
  TCounts d{counts_.refusedTotal - reported_.refusedTotal, counts_.refusedPerAddress - reported_.refusedPerAddress,
            counts_.shed - reported_.shed, counts_.acceptFailures - reported_.acceptFailures};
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
    TLog::Warning("connections " + since + ": " + std::to_string(d.shed) + " idle shed, " +
                  std::to_string(d.refusedTotal) + " refused at the cap of " + std::to_string(limits_.total) + ", " +
                  std::to_string(d.refusedPerAddress) + " refused at " + std::to_string(limits_.perAddress) +
                  " per address; " + std::to_string(entries_.size()) + " open" +
                  (d.refusedPerAddress == 0 ? std::string()
                                            : "; the last refused came from " + lastRefusedAddress_ +
                                                  ": if many people share it, raise --max-connections-per-address "
                                                  "or list their proxy with --trusted-proxy"));
  }
  reported_ = counts_;
  lastReport_ = now;
}

std::size_t TConnectionTable::Open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TConnectionTable::TCounts TConnectionTable::Counts() const {
  std::lock_guard lock(mutex_);
  TCounts counts = counts_;
  counts.idle = idle_.size();
  return counts;
}

}  // namespace web
