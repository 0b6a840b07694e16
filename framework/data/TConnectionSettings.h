#pragma once
// Where the database is. Filled by the installation (the environment); the program
// carries no value of its own.
#include <functional>
#include <optional>
#include <string>

namespace data {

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
  // Microsoft's driver only; empty leaves the driver's default.
  std::string encrypt;                 // "yes", "no", "strict", "mandatory" or "optional"
  std::string trustServerCertificate;  // "yes" or "no"
  int loginTimeoutSeconds = 15;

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
};

}  // namespace data
