#pragma once
// Process-wide counts of the data layer, read by the metrics without a lock.
#include <atomic>
#include <cstdint>

namespace data {

struct TDataStats {
  // Connects that ended in rtl::EDatabaseError (refused login, unreachable server, no driver).
  static inline std::atomic<std::uint64_t> connectFailures{0};
  // Statements that ended in rtl::EDatabaseError once connected (driver or server errors).
  static inline std::atomic<std::uint64_t> queryFailures{0};
  // The last connect failed (cleared by the next that succeeds): the database is unreachable.
  static inline std::atomic<bool> lastConnectFailed{false};
  // Connections open right now and held by their owners (a session's page).
  static inline std::atomic<std::uint64_t> openConnections{0};
  // Connections open right now that no one holds: kept in a driver's pool for the next owner.
  static inline std::atomic<std::uint64_t> pooledConnections{0};
};

}  // namespace data
