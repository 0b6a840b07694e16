#pragma once
// Where the database is. Filled by the installation (the environment); the program
// carries no value of its own.
#include <functional>
#include <optional>
#include <string>

namespace data {

// Encryption of the link to SQL Server.
enum class TEncrypt {
  Default,    // not set: the login encrypted when the server offers it, nothing verified (Microsoft's: its default)
  Optional,   // "no", "optional": the same, chosen
  Mandatory,  // "yes", "mandatory": the whole link encrypted, or no login
  Strict,     // "strict": TLS before any TDS (TDS 8.0); Microsoft's driver 18 only
};

struct TConnectionSettings {
  // Embedded database: the path of an SQLite file, reached through the SQLite3 ODBC driver.
  std::string sqlitePath;
  // SQL Server: used when sqlitePath is empty.
  std::string driver = "FreeTDS";  // ODBC driver name, e.g. "ODBC Driver 18 for SQL Server"
  std::string server;
  int port = 1433;
  std::string database;
  std::string user;
  std::string password;  // never logged, never shown
  // How the link is protected; each driver maps these onto its own keys.
  TEncrypt encrypt = TEncrypt::Default;
  // Encrypted but the certificate taken as it comes: only where an installation says so.
  bool trustServerCertificate = false;
  // PEM roots (or the server's own certificate) to verify against; empty: the system's store.
  std::string caFile;
  int loginTimeoutSeconds = 15;
  // Bounds every statement, so a link that goes silent frees its worker.
  int queryTimeoutSeconds = 30;

  // Returns a variable's value, or nothing when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Reads JOBIMAGES_DB_* from the environment; throws rtl::Exception naming what is missing.
  static TConnectionSettings FromEnvironment();
  // The same from any source of variables (the environment, a test's table).
  static TConnectionSettings FromVariables(const Lookup& lookup);

  // The target for the log: driver, server, port, database, user; never the password.
  std::string Describe() const;
  // The string for SQLDriverConnect. Holds the password: never log it.
  std::string ConnectionString() const;
  // True for Microsoft's "ODBC Driver NN for SQL Server", which takes its own keywords.
  bool UsesMicrosoftDriver() const;
  // Whether the whole link must be encrypted, or no login.
  bool RequiresEncryption() const;
  // Whether the link is encrypted with the server's certificate checked, host name included.
  bool VerifiesServer() const;
  // How the link is protected, for the log: "encrypted, certificate verified against ...".
  std::string Protection() const;
};

}  // namespace data
