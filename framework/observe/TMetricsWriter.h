#pragma once
// The server's counters in the Prometheus text format (version 0.0.4), for GET /metrics.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "observe/TMetrics.h"

namespace web {

class TMetricsWriter {
 public:
  // What the counters do not hold: read from the session list and the connection table.
  struct TGauges {
    std::size_t liveSessions = 0;  // anonymous and logged in: the window open
    std::size_t unprovenSessions = 0;  // pages awaiting their first event
    std::size_t maxSessions = 0;  // the session cap, so that an alert can compare
    bool draining = false;
    TConnectionCounts connections;
    std::uint64_t logLinesDropped = 0;
    unsigned databaseWaits = 0;  // handlers waiting on the database, or queued for it
    std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)> sessionsByKind{};
  };

  static std::string Write(const TMetrics& metrics, const TGauges& gauges);
};

}  // namespace web
