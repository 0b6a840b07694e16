#pragma once
// What the HTTP side needs beyond the sessions' settings: the page's title, the temp
// folder it serves, the network edge's settings and extra lines for the metrics route.
#include <filesystem>
#include <functional>
#include <string>

#include "net/TNetworkSettings.h"
#include "sessions/TSessionSettings.h"

namespace web {

struct THttpSettings : TSessionSettings {
  std::filesystem::path tempFolder;
  std::string title;
  TNetworkSettings network;
  // Further lines for the metrics route (Prometheus text), e.g. the data layer's counters.
  std::function<std::string()> extraMetrics;
  // Whether the database's last connect failed; unset: readiness does not ask. Readiness says
  // so, and fails for it only when readyNeedsDatabase is set.
  std::function<bool()> databaseDown;
  bool readyNeedsDatabase = false;
};

}  // namespace web
