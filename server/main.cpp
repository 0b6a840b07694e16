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

// Exit status for settings that can never start (a bad option, no database target): EX_CONFIG
// of sysexits.h, which the systemd units name in RestartPreventExitStatus.
constexpr int kBadSettings = 78;
// Exit status for a start that failed on what may come right (a port in use, certificate
// files not there yet): the units try again.
constexpr int kStartFailed = 1;

int StartFailed(const std::exception& e, int status) {
  web::TLog::Error(std::string("cannot start: ") + e.what());
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The database target every page connects with; read from the environment at start-up.
  auto database = std::make_shared<data::TConnectionSettings>();

  web::RegisterServerModuleClass<TUniServerModule>();
  web::RegisterMainModuleClass<TUniMainModule>();
  web::RegisterAppFormClass("TMainmForm", [database] { return std::make_unique<TMainmForm>(*database); });

  // Memory still allocated at exit is reported by the sanitizer build (LeakSanitizer).
  web::TUniGUIApplication application(JOBIMAGES_VERSION);
  // The options and the environment first: nothing is opened before they are known good.
  try {
    if (!application.Initialize(argc, argv)) return EXIT_SUCCESS;
    // The data layer's own lines (an unverified link, a refused login, a time-out) go to our log.
    data::TDataLog::SetSink([](data::TDataLog::Level level, std::string_view line) {
      if (level == data::TDataLog::Level::Error) return web::TLog::Error(line);
      web::TLog::Warning(line);
    });
    *database = data::TConnectionSettings::FromEnvironment();
  } catch (const std::exception& e) {
    return StartFailed(e, kBadSettings);
  }
  web::TLog::Info("database: " + database->Describe() + " (" + database->Protection() + "; statements bounded at " +
                  std::to_string(database->queryTimeoutSeconds) + " s)");
  try {
    application.CreateServerModule();
  } catch (const std::exception& e) {
    return StartFailed(e, kStartFailed);
  }
  application.Run();
  return EXIT_SUCCESS;
}
