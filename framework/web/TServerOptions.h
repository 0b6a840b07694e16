#pragma once
// The start options the framework accepts. Unset ports and folders fall back to the
// server module's settings; the session values default to the framework's own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace web {

struct TServerOptions {
  std::optional<unsigned short> httpPort;
  std::optional<unsigned short> httpsPort;
  std::optional<std::string> bindAddress;
  std::optional<std::filesystem::path> startFolder;
  std::chrono::milliseconds sessionTimeout{600000};
  std::chrono::milliseconds firstEventTimeout{30000};
  std::chrono::milliseconds closeGrace{5000};
  std::size_t maxSessions = 500;
  // Handlers may wait 15 s on a database: enough threads that a few such waits stall nobody.
  unsigned workers = 32;
  bool help = false;

  // Throws EStartError naming the option at fault.
  static TServerOptions Parse(const std::vector<std::string>& args);
  // The --help text; the ports shown are the server module's.
  static std::string Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort);
};

}  // namespace web
