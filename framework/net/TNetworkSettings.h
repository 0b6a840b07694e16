#pragma once
// How the network edge runs: where it is served, who is believed, how many connections.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace web {

struct TNetworkSettings {
  std::string basePath;                     // "" or "/prefix": every route is served under it
  std::vector<std::string> trustedProxies;  // addresses (CIDR) whose forwarding headers are believed
  std::optional<unsigned short> adminPort;  // health and metrics on a port of their own
  std::string adminBind = "127.0.0.1";      // the admin port is for the host's own monitoring
  unsigned networkThreads = 0;              // 0: one per core the process may use
  // Each network thread listens on the shared port itself (SO_REUSEPORT); false: one listener
  // hands its connections to the threads in turn.
  bool acceptPerLoop = true;
  std::size_t maxConnections = 0;           // 0: sized from the descriptor limit at start
  // Carrier networks put many phones behind one address, each with a few connections.
  std::size_t maxConnectionsPerAddress = 256;
  std::chrono::milliseconds drainTimeout{0};  // on SIGTERM, how long live sessions may go on
};

}  // namespace web
