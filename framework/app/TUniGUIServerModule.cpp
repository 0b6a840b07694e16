/*
 * Merges the module's settings with the start options into one TServerConfig and runs a web server
 * on it. FirstInit has to come before Start: it keeps the registry and the start folder that
 * Config reads. Start checks the result, adds the sealing key and moves it all into the server,
 * which Run serves with and then destroys.
 */
#include "app/TUniGUIServerModule.h"

#include <system_error>

#include "rtl/EStartError.h"
#include "observe/TLog.h"
#include "app/TUniGUIRegistry.h"
#include "app/TWebServer.h"

namespace web {

namespace {

// "temp\" is a Windows-style folder name: its separators become ours and a trailing one goes.
std::filesystem::path FolderName(std::string name) {
  // "temp\" becomes "temp/" and then "temp"; a name made only of separators ends up empty.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

TUniGUIServerModule::TUniGUIServerModule() = default;
TUniGUIServerModule::~TUniGUIServerModule() = default;

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw EStartError("cannot find the program's folder (/proc/self/exe): " + ec.message());
  return exe.parent_path();
}

void TUniGUIServerModule::FirstInit(const TUniGUIRegistry& registry, const TServerOptions& options) {
  InitServerModule(registry, options);
}

void TUniGUIServerModule::InitServerModule(const TUniGUIRegistry& registry, const TServerOptions& options) {
  // Only the address is kept, so the registry must outlive this module's calls to Config.
  registry_ = &registry;
  std::error_code ec;
  std::filesystem::path folder = options.startFolder ? *options.startFolder : ExecutableFolder();
  // Made absolute once, so a later change of working directory does not move the files resolved
  // against it.
  startPath_ = std::filesystem::absolute(folder, ec);
  if (ec || !std::filesystem::is_directory(startPath_)) {
    throw EStartError("the start folder " + folder.string() + " is not a folder");
  }
}

TBinding TUniGUIServerModule::HttpBinding() const {
  return Bindings.empty() ? TBinding{"0.0.0.0", Port} : Bindings.front();
}

TServerConfig TUniGUIServerModule::Config(const TServerOptions& options) const {
  TServerConfig config;
  TBinding binding = HttpBinding();
  config.bindAddress = options.bindAddress.value_or(binding.IP);
  config.httpPort = options.httpPort.value_or(binding.Port);
  // The option can only switch TLS off; it cannot enable what the module left disabled.
  config.tlsEnabled = SSL.Enabled && !options.httpsOff;
  config.httpsPort = options.httpsPort.value_or(SSL.SSLPort);
  config.certFile = startPath_ / SSL.SSLOptions.CertFile;
  config.keyFile = startPath_ / SSL.SSLOptions.KeyFile;
  config.rootCertFile = startPath_ / SSL.SSLOptions.RootCertFile;
  config.cipherList = SSL.Ciphers;
  config.tempFolder = startPath_ / FolderName(TempFolder);
  config.title = Title;
  config.messages = {ServerMessages.UnavailableErrMsg, ConnectionFailureRecovery.ErrorMessage,
                     ConnectionFailureRecovery.RetryMessage};
  config.timings = options.timings;
  config.workers = options.workers;
  config.network = options.network;
  config.instanceId = options.instanceId;
  config.extraMetrics = ExtraMetrics;
  config.databaseDown = DatabaseDown;
  config.readyNeedsDatabase = options.readyNeedsDatabase;
  config.databaseWorkers = options.databaseWorkers;
  config.databaseQueue = options.databaseQueue;
  // Before FirstInit there is no registry and both factories stay empty, which Start rejects.
  if (registry_) {
    config.createMainModule = registry_->MainModuleClass();
    if (const auto* form = registry_->MainFormClass()) config.createForm = form->create;
  }
  return config;
}

std::shared_ptr<const TSealer> TUniGUIServerModule::LoadSealer(const TServerOptions& options) const {
  // A relative --seal-key is resolved against the working directory, while the default seal.key
  // lies in the start folder.
  std::filesystem::path file = options.sealKey ? std::filesystem::absolute(*options.sealKey) : startPath_ / "seal.key";
  std::error_code ec;
  // A key file named by option is loaded without the existence check, so a mistyped path reaches
  // FromFile rather than silently falling back to a temporary key.
  if (options.sealKey || std::filesystem::exists(file, ec)) {
    auto sealer = std::make_shared<const TSealer>(TSealer::FromFile(file));
    TLog::Info("sealing key from " + file.string());
    return sealer;
  }
  TLog::Warning("no key file (" + file.string() +
             " or --seal-key): a key made at start seals device proofs and resumable pages, so they last only "
             "until this process stops and no other instance opens them");
  return std::make_shared<const TSealer>(TSealer::Ephemeral());
}

void TUniGUIServerModule::Start(const TServerOptions& options) {
  TServerConfig config = Config(options);
  // Both factories are checked before the disk is touched or a port opened.
  if (!config.createForm) throw EStartError("no application form is registered");
  if (!config.createMainModule) throw EStartError("no session module class is registered");
  std::error_code ec;
  // An existing folder is no error here, so the outcome is judged by ec and the folder test, not
  // by the returned bool.
  std::filesystem::create_directories(config.tempFolder, ec);
  if (ec || !std::filesystem::is_directory(config.tempFolder)) {
    throw EStartError("cannot create the temp folder " + config.tempFolder.string() + ": " + ec.message());
  }
  TLog::Info("start folder " + startPath_.string() + ", temp folder " + config.tempFolder.string());
  // Config leaves the sealer unset; it has to be filled in before the move below gives the
  // configuration away.
  config.sealer = LoadSealer(options);
  server_ = std::make_unique<TWebServer>(std::move(config));
  server_->Start();
}

void TUniGUIServerModule::Run() {
  if (server_) server_->Run();
  // Destroying the server also stops it if it is still running; a second Run then finds none and
  // returns.
  server_.reset();
}

}  // namespace web
