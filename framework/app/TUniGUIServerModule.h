#pragma once
// The server module: one per process. The application's module sets the settings below in
// its constructor; FirstInit fixes the start folder, Start applies the options and listens.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/TServerConfig.h"
#include "app/TServerOptions.h"

namespace web {

class TUniGUIRegistry;
class TWebServer;

struct TBinding {
  std::string IP;
  unsigned short Port = 0;
};

struct TSSLOptions {
  std::string CertFile;      // relative to the start folder
  std::string KeyFile;       // relative to the start folder
  std::string RootCertFile;  // the issuer chain sent with the certificate
};

struct TSSLSettings {
  bool Enabled = false;
  unsigned short SSLPort = 0;
  TSSLOptions SSLOptions;
  std::string Ciphers;  // OpenSSL cipher list for TLS 1.2
};

struct TServerMessages {
  std::string UnavailableErrMsg;
};

struct TConnectionFailureRecovery {
  std::string ErrorMessage;
  std::string RetryMessage;
};

class TUniGUIServerModule {
 public:
  TUniGUIServerModule();
  virtual ~TUniGUIServerModule();
  TUniGUIServerModule(const TUniGUIServerModule&) = delete;
  TUniGUIServerModule& operator=(const TUniGUIServerModule&) = delete;

  // Settings.
  unsigned short Port = 0;
  std::vector<TBinding> Bindings;
  // Where plain HTTP listens: the first binding, or Port on every IPv4 interface.
  TBinding HttpBinding() const;
  TSSLSettings SSL;
  std::string TempFolder;  // a folder under the start folder; "\" and "/" both end a name
  std::string Title;
  std::string SuppressErrors;
  TServerMessages ServerMessages;
  TConnectionFailureRecovery ConnectionFailureRecovery;
  // Further Prometheus text lines for /metrics: counters kept outside the web layer.
  std::function<std::string()> ExtraMetrics;
  // Whether the database is unreachable now, for readiness; unset: readiness does not ask.
  std::function<bool()> DatabaseDown;

  // Takes the registered classes and sets the start folder: the given one, else the
  // executable's folder.
  virtual void FirstInit(const TUniGUIRegistry& registry, const TServerOptions& options);
  // Resolves the files, creates the temp folder and starts listening; throws EStartError.
  void Start(const TServerOptions& options);
  // Serves until SIGINT or SIGTERM, then stops listening and ends every session.
  void Run();

  const std::filesystem::path& StartPath() const { return startPath_; }
  // The settings as the server runs them.
  TServerConfig Config(const TServerOptions& options) const;
  // The key that seals what browsers keep: the --seal-key file, seal.key in the start folder, or one made now.
  std::shared_ptr<const TSealer> LoadSealer(const TServerOptions& options) const;

 protected:
  void InitServerModule(const TUniGUIRegistry& registry, const TServerOptions& options);

 private:
  const TUniGUIRegistry* registry_ = nullptr;
  std::filesystem::path startPath_;
  std::unique_ptr<TWebServer> server_;
};

// The folder of the running executable (from /proc/self/exe).
std::filesystem::path ExecutableFolder();

}  // namespace web
