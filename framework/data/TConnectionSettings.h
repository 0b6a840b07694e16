#pragma once
// Where the database is. Filled by the installation (the environment); the program
// carries no value of its own.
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
  // Extra driver keywords for Microsoft's driver, e.g. "Encrypt=yes;TrustServerCertificate=no".
  std::string extra;
  int loginTimeoutSeconds = 15;

  // Reads JOBIMAGES_DB_* from the environment; throws rtl::Exception naming what is missing.
  static TConnectionSettings FromEnvironment();
  // The target for the log: driver, server, port, database, user; never the password.
  std::string Describe() const;
};

}  // namespace data
