#include "TUniServerModule.h"

#include "TTlsContext.h"

TUniServerModule::TUniServerModule() {
  Port = 8078;
  Bindings = {{"0.0.0.0", 8078}};
  SSL.Enabled = true;
  SSL.SSLPort = 8077;
  SSL.SSLOptions.CertFile = "cert.pex";
  SSL.SSLOptions.KeyFile = "key.pex";
  SSL.SSLOptions.RootCertFile = "root.pex";
  SSL.Ciphers = web::TTlsContext::DefaultCiphers();
  TempFolder = "temp\\";
  Title = "New Application";
  SuppressErrors = "";
  ServerMessages.UnavailableErrMsg = "Server unavailable, please try later";
  ConnectionFailureRecovery.ErrorMessage = "Connection Error";
  ConnectionFailureRecovery.RetryMessage = "Retrying...";
  // TODO(data layer): return the database connect and query failure counters here, as
  // Prometheus text, e.g. "jobimages_database_connect_failures_total N\n".
  ExtraMetrics = [] { return std::string(); };
}

void TUniServerModule::FirstInit(const web::TUniGUIRegistry& registry, const web::TServerOptions& options) {
  InitServerModule(registry, options);
}
