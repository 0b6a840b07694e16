// The job images server: registers its classes with the web framework, then starts the
// server module and serves until SIGINT or SIGTERM.
#include <cstdlib>
#include <memory>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "rtl/EStartError.h"
#include "data/TConnectionSettings.h"
#include "data/TDataLog.h"
#include "data/TUniConnection.h"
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

// One connection to the database while the server starts, so that a wrong path or host is
// in the log at once rather than at the first login. The server starts either way: the
// database may come up later, and every login connects again.
class TDatabaseProbe {
 public:
  void Start(const data::TConnectionSettings& database) {
    std::packaged_task<void()> task([database] {
      try {
        data::TUniConnection probe(database);
        probe.SetConnected(true);
        web::TLog::Info("database reachable: " + database.Describe());
      } catch (const std::exception& e) {
        web::TLog::Error("database unreachable: " + database.Describe() + ": " + e.what() +
                         " (serving anyway; each login connects again)");
      }
    });
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  // The exit status, once the probe is over; a probe still waiting on a silent host (up to the
  // login time-out) is inside a driver call nothing can interrupt, so the process leaves it.
  int Exit(int status) {
    if (!thread_.joinable()) return status;
    if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      thread_.join();
      return status;
    }
    web::TLog::Info("exiting while the database probe still waits for an answer");
    web::TLog::Flush();
    std::fflush(stderr);
    std::_Exit(status);
  }

 private:
  std::thread thread_;
  std::future<void> done_;
};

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
  TDatabaseProbe probe;
  probe.Start(*database);
  try {
    application.CreateServerModule();
  } catch (const std::exception& e) {
    return probe.Exit(StartFailed(e, kStartFailed));
  }
  application.Run();
  return probe.Exit(EXIT_SUCCESS);
}
