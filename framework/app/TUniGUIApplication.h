#pragma once
// The application object: reads the start options, owns the server module and runs it
// until the host shuts the process down.
#include <memory>
#include <string>
#include <vector>

#include "app/TServerOptions.h"
#include "app/TUniGUIRegistry.h"
#include "app/TUniGUIServerModule.h"

namespace web {

class TUniGUIApplication {
 public:
  // version: what --version prints after the program's name.
  explicit TUniGUIApplication(std::string version = {}, const TUniGUIRegistry& registry = Registry());
  ~TUniGUIApplication();

  // Reads the start options. False when the process should end now (--help or --version was shown);
  // throws EStartError for a bad option.
  bool Initialize(int argc, const char* const* argv);
  // Creates the registered server module, which starts listening; throws EStartError.
  void CreateServerModule();
  // Serves until SIGINT or SIGTERM; every session has ended when it returns.
  void Run();

  const TServerOptions& Options() const { return options_; }

 private:
  std::string version_;
  const TUniGUIRegistry& registry_;
  TServerOptions options_;
  std::unique_ptr<TUniGUIServerModule> serverModule_;
};

}  // namespace web
