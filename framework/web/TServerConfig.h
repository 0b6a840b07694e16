#pragma once
// Everything the running server needs, resolved: the server module's settings with the
// start options applied and every file name made absolute against the start folder.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "TUnimForm.h"

namespace web {

class TUniGUIMainModule;

// How long a session lives, and how many may live at once.
struct TSessionTimings {
  std::chrono::milliseconds idle{600000};       // no request for this long ends a session
  std::chrono::milliseconds firstEvent{30000};  // a page that never sends its first event
  std::chrono::milliseconds closeGrace{5000};   // after the browser says its window closed
  // Live sessions (first event taken, window not closed). A logged-in session costs about
  // 150 KB: 20,000 of them fit in 3 GB, and past it new pages get "unavailable".
  std::size_t maxSessions = 20000;
  // Live sessions from one client address: generous, since phones share carrier addresses.
  std::size_t maxPerAddress = 1000;
  // Pages waiting for their first event, each well under 1 KB; past it the oldest goes, so a
  // flood of page loads never refuses a real user.
  std::size_t maxUnproven = 50000;
};

// What a browser is told to show for failures of its own requests.
struct TPageMessages {
  std::string unavailable;      // a request the server refused or that failed
  std::string connectionError;  // the connection is lost
  std::string retrying;         // while a request is repeated
};

// How the network edge runs: where it is served, who is believed, how many connections.
struct TNetworkSettings {
  std::string basePath;                     // "" or "/prefix": every route is served under it
  std::string instanceId;                   // "" or a name put into session ids and a cookie
  std::vector<std::string> trustedProxies;  // addresses (CIDR) whose forwarding headers are believed
  std::optional<unsigned short> adminPort;  // health and metrics on a port of their own
  std::string adminBind = "127.0.0.1";      // the admin port is for the host's own monitoring
  unsigned networkThreads = 0;              // 0: one per core the process may use
  std::size_t maxConnections = 0;           // 0: sized from the descriptor limit at start
  // Carrier networks put many phones behind one address, each with a few connections.
  std::size_t maxConnectionsPerAddress = 256;
  std::chrono::milliseconds drainTimeout{0};  // on SIGTERM, how long live sessions may go on
};

struct TServerConfig {
  std::string bindAddress = "0.0.0.0";
  unsigned short httpPort = 0;   // 0: any free port (the log names it)
  bool tlsEnabled = true;
  unsigned short httpsPort = 0;  // 0: any free port
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path rootCertFile;
  std::string cipherList;
  std::filesystem::path tempFolder;
  std::string title;
  TPageMessages messages;
  TSessionTimings timings;
  // Handlers that touch no database: short work, so one thread per core.
  unsigned workers = DefaultWorkers();
  // Handlers declared as waiting on the database run here, as many at once.
  unsigned databaseWorkers = 64;
  // And this many more may wait for one of them: a friendly crowd's logins queue for a moment,
  // while past workers and queue an event fails at once ("server busy") instead of piling up
  // behind a hanging database.
  unsigned databaseQueue = 1024;
  TNetworkSettings network;
  // Further lines for the metrics route (Prometheus text), e.g. the data layer's counters.
  std::function<std::string()> extraMetrics;

  static unsigned DefaultWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

  std::function<std::unique_ptr<TUniGUIMainModule>()> createMainModule;
  std::function<std::unique_ptr<ui::TUnimForm>()> createForm;
};

}  // namespace web
