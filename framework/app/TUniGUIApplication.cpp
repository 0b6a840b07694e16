/*
 * Turns the command line into options, then creates, starts and runs one server module with them.
 * Initialize has to come first and return true, because CreateServerModule passes the parsed
 * options on to the module. Run then serves through the module that call stored, and without one
 * returns at once.
 */
#include "app/TUniGUIApplication.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "rtl/EStartError.h"
#include "observe/TLog.h"

namespace web {

TUniGUIApplication::TUniGUIApplication(std::string version, const TUniGUIRegistry& registry)
    : version_(std::move(version)), registry_(registry) {}

TUniGUIApplication::~TUniGUIApplication() = default;

bool TUniGUIApplication::Initialize(int argc, const char* const* argv) {
  // Skips the program's own name; with argc 0 both ends are argv, so the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  options_ = TServerOptions::Parse(args);
  // Before anything is logged: the start-up lines obey the level too.
  TLog::SetLevel(options_.logLevel);
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "server";
  // With both flags given, --help wins and the version line is not printed.
  if (options_.version && !options_.help) {
    std::fputs((program + " " + version_ + "\n").c_str(), stdout);
    return false;
  }
  if (!options_.help) return true;
  // The module's constructor only fills settings: cheap, and the true defaults for the text.
  std::unique_ptr<TUniGUIServerModule> defaults =
      registry_.ServerModuleClass() ? registry_.ServerModuleClass()() : std::make_unique<TUniGUIServerModule>();
  std::fputs(TServerOptions::Usage(program, defaults->HttpBinding().Port, defaults->SSL.SSLPort).c_str(), stdout);
  return false;
}

void TUniGUIApplication::CreateServerModule() {
  if (!registry_.ServerModuleClass()) throw EStartError("no server module class is registered");
  serverModule_ = registry_.ServerModuleClass()();
  // FirstInit precedes Start, which builds its file paths on the start folder fixed here.
  serverModule_->FirstInit(registry_, options_);
  serverModule_->Start(options_);
}

void TUniGUIApplication::Run() {
  if (serverModule_) serverModule_->Run();
  serverModule_.reset();
}

}  // namespace web
