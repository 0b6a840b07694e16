#pragma once
// The start options the framework accepts. Unset ports and folders fall back to the
// server module's settings; the session values default to the framework's own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/TServerConfig.h"

namespace web {

struct TServerOptions {
  std::optional<unsigned short> httpPort;
  std::optional<unsigned short> httpsPort;
  std::optional<std::string> bindAddress;
  std::optional<std::filesystem::path> startFolder;
  std::chrono::milliseconds sessionTimeout = TSessionTimings{}.idle;
  std::chrono::milliseconds firstEventTimeout = TSessionTimings{}.firstEvent;
  std::chrono::milliseconds closeGrace = TSessionTimings{}.closeGrace;
  std::size_t maxSessions = TSessionTimings{}.maxSessions;
  std::size_t maxPerAddress = TSessionTimings{}.maxPerAddress;
  std::size_t maxUnproven = TSessionTimings{}.maxUnproven;
  unsigned workers = TServerConfig::DefaultWorkers();
  unsigned databaseWorkers = TServerConfig{}.databaseWorkers;
  unsigned databaseQueue = TServerConfig{}.databaseQueue;
  bool httpsOff = false;  // --https-port off: plain HTTP only, no certificate needed
  TNetworkSettings network;
  std::string instanceId;
  bool help = false;
  bool readyNeedsDatabase = false;  // --ready-needs-database on: readiness fails with the database

  // Throws EStartError naming the option at fault.
  static TServerOptions Parse(const std::vector<std::string>& args);
  // The --help text; the ports shown are the server module's.
  static std::string Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort);
};

}  // namespace web
