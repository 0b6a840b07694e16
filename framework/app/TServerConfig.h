#pragma once
// Everything the running server needs, resolved: the server module's settings with the
// start options applied and every file name made absolute against the start folder.
#include <filesystem>
#include <string>

#include "http/THttpSettings.h"

namespace web {

struct TServerConfig : THttpSettings {
  std::string bindAddress = "0.0.0.0";
  unsigned short httpPort = 0;   // 0: any free port (the log names it)
  bool tlsEnabled = true;
  unsigned short httpsPort = 0;  // 0: any free port
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path rootCertFile;
  std::string cipherList;
};

}  // namespace web
