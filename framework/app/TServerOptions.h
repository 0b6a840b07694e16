#pragma once
// The start options the framework accepts. Unset ports and folders fall back to the
// server module's settings; the session and network values default to the framework's own.
// Each option is one row of a table (TServerOptions.cpp): its name, its value's form, its help
// text and the field it lands in, so --help and the parser cannot disagree.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/TServerConfig.h"
#include "observe/TLog.h"

namespace web {

struct TServerOptions {
  std::optional<unsigned short> httpPort;
  std::optional<unsigned short> httpsPort;
  bool httpsOff = false;  // --https-port off: plain HTTP only, no certificate needed
  std::optional<std::string> bindAddress;
  std::optional<std::filesystem::path> startFolder;
  std::optional<std::filesystem::path> sealKey;  // --seal-key: the key file shared by the instances
  TSessionTimings timings;
  unsigned workers = TSessionSettings::DefaultWorkers();
  unsigned databaseWorkers = TSessionSettings{}.databaseWorkers;
  unsigned databaseQueue = TSessionSettings{}.databaseQueue;
  TNetworkSettings network;
  std::string instanceId;
  bool help = false;
  bool version = false;
  bool readyNeedsDatabase = false;  // --ready-needs-database on: readiness fails with the database
  TLog::TLevel logLevel = TLog::TLevel::Info;  // --log-level: what the log writes

  // Throws EStartError naming the option at fault.
  static TServerOptions Parse(const std::vector<std::string>& args);
  // The --help text; the ports shown are the server module's.
  static std::string Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort);
};

// One row of the option table.
struct TServerOption {
  using TSetter = std::function<void(TServerOptions&, const std::string& name, const std::string& value)>;

  std::string_view name;   // "--http-port"
  std::string_view value;  // its value as --help names it ("N", "S", "DIR"); "" for a flag
  std::string_view help;
  TSetter set;  // parses the value (throwing EStartError) into the field the row names
  // The default as --help shows it, read from a default TServerOptions; "" shows none.
  std::function<std::string(const TServerOptions&)> shown;

  // Every option, in the order --help lists them.
  static const std::vector<TServerOption>& All();
};

}  // namespace web
