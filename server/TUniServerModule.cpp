/*
 * Fills in the server's default settings when the module is constructed; FirstInit then passes the
 * registry and start options to the base class. Two callbacks stored beside the settings read the
 * data layer's shared counters at the moment they are called, so nothing is cached here.
 */
#include "TUniServerModule.h"

#include <string>

#include "data/TDataStats.h"
#include "net/TTlsContext.h"

TUniServerModule::TUniServerModule() {
  // The number stands in both Port and Bindings: changing one leaves the other at 8078.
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
  // The data layer's counters beside the server's own: it knows nothing of the web layer.
  ExtraMetrics = [] {
    // Each call yields three newline-ended lines, so results join without separators. For the last
    // metric with value 1 the third line is "jobimages_database_up 1".
    auto line = [](const char* name, const char* type, const char* help, std::uint64_t value) {
      return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
             std::to_string(value) + "\n";
    };
    // The five loads are separate, so a scrape during a connect may mix moments.
    return line("jobimages_database_connect_failures_total", "counter", "Database connects that failed.",
                data::TDataStats::connectFailures.load()) +
           line("jobimages_database_query_failures_total", "counter", "Database statements that failed.",
                data::TDataStats::queryFailures.load()) +
           line("jobimages_database_connections", "gauge", "Database connections open now and held by sessions.",
                data::TDataStats::openConnections.load()) +
           line("jobimages_database_connections_pooled", "gauge",
                "Database connections open now that no session holds, kept for the next login.",
                data::TDataStats::pooledConnections.load()) +
           line("jobimages_database_up", "gauge", "0 when the last database connect failed, else 1.",
                data::TDataStats::lastConnectFailed.load() ? 0 : 1);
  };
  // True exactly when the flag would make jobimages_database_up print 0.
  DatabaseDown = [] { return data::TDataStats::lastConnectFailed.load(); };
}

void TUniServerModule::FirstInit(const web::TUniGUIRegistry& registry, const web::TServerOptions& options) {
  InitServerModule(registry, options);
}
