#pragma once
// The server's counters in the Prometheus text format (version 0.0.4), for GET /metrics.
#include <cstddef>
#include <string>

#include "observe/TMetrics.h"

namespace web {

class TMetricsWriter {
 public:
  // What the counters do not hold: read from the session list and the connection table.
  struct TGauges {
    std::size_t liveSessions = 0;
    bool draining = false;
    TConnectionCounts connections;
    unsigned databaseWaits = 0;  // handlers waiting on the database, or queued for it
  };

  static std::string Write(const TMetrics& metrics, const TGauges& gauges);
};

}  // namespace web
