// The job images server: registers its classes with the web framework, then starts the
// server module and serves until SIGINT or SIGTERM.
#include <cstdlib>
#include <memory>

#include "rtl/EStartError.h"
#include "data/TConnectionSettings.h"
#include "data/TDataLog.h"
#include "observe/TLog.h"
#include "TMainmForm.h"
#include "app/TUniGUIApplication.h"
#include "app/TUniGUIRegistry.h"
#include "TUniMainModule.h"
#include "TUniServerModule.h"

namespace {

// Exit status for a server that could not start: a bad option, settings, ports or files.
constexpr int kStartFailed = 1;

int StartFailed(const std::exception& e) {
  web::TLog::Error(std::string("cannot start: ") + e.what());
  return kStartFailed;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The database target every page connects with; read from the environment at start-up.
  auto database = std::make_shared<data::TConnectionSettings>();

  web::RegisterServerModuleClass<TUniServerModule>();
  web::RegisterMainModuleClass<TUniMainModule>();
  web::RegisterAppFormClass("TMainmForm", [database] { return std::make_unique<TMainmForm>(*database); });

  // Memory still allocated at exit is reported by the sanitizer build (LeakSanitizer).
  web::TUniGUIApplication application;
  try {
    if (!application.Initialize(argc, argv)) return EXIT_SUCCESS;
    // The data layer's own lines (an unverified link, a refused login, a time-out) go to our log.
    data::TDataLog::SetSink([](data::TDataLog::Level level, std::string_view line) {
      if (level == data::TDataLog::Level::Error) return web::TLog::Error(line);
      web::TLog::Warning(line);
    });
    *database = data::TConnectionSettings::FromEnvironment();
    web::TLog::Info("database: " + database->Describe() + " (" + database->Protection() + "; statements bounded at " +
                    std::to_string(database->queryTimeoutSeconds) + " s)");
    application.CreateServerModule();
  } catch (const std::exception& e) {
    return StartFailed(e);
  }
  application.Run();
  return EXIT_SUCCESS;
}
