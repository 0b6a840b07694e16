#pragma once
// Everything the running server needs, resolved: the server module's settings with the
// start options applied and every file name made absolute against the start folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TUnimForm.h"

namespace web {

class TUniGUIMainModule;

// How long a session lives, and how many may live at once.
struct TSessionTimings {
  std::chrono::milliseconds idle{600000};       // no request for this long ends a session
  std::chrono::milliseconds firstEvent{30000};  // a page that never sends its first event
  std::chrono::milliseconds closeGrace{5000};   // after the browser says its window closed
  std::size_t maxSessions = 500;                // past this, new pages get "unavailable"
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
  // Handlers may wait 15 s on a database: enough threads that a few such waits stall nobody.
  unsigned workers = 32;
  TNetworkSettings network;
  // Further lines for the metrics route (Prometheus text), e.g. the data layer's counters.
  std::function<std::string()> extraMetrics;

  std::function<std::unique_ptr<TUniGUIMainModule>()> createMainModule;
  std::function<std::unique_ptr<ui::TUnimForm>()> createForm;
};

}  // namespace web
