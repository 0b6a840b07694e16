#pragma once
// What differs between the ODBC drivers this layer supports, decided once per target:
// the connection string and its quoting, wide or narrow connect, whether the link can
// die, and the binding (the driver's own library or unixODBC). Each driver keeps one ODBC
// environment for the whole process, created on first use.
#include <mutex>
#include <string>
#include <vector>

#include "data/OdbcHandle.h"
#include "data/TConnectionPool.h"

namespace data {

struct TConnectionSettings;

class TOdbcDriver {
 public:
  enum class Kind { Sqlite, FreeTds, Microsoft };

  // Closes the connections still pooled, before the environment goes.
  virtual ~TOdbcDriver();
  TOdbcDriver(const TOdbcDriver&) = delete;
  TOdbcDriver& operator=(const TOdbcDriver&) = delete;

  // The driver for settings: SQLite when sqlitePath is set, Microsoft's for its
  // "ODBC Driver NN for SQL Server" names, FreeTDS for any other driver name.
  static const TOdbcDriver& For(const TConnectionSettings& settings);
  static Kind KindOf(const TConnectionSettings& settings);

  // The string for SQLDriverConnect. Throws rtl::Exception for a value the driver cannot take.
  virtual std::string ConnectionString(const TConnectionSettings& settings) const = 0;
  // Throws rtl::Exception (naming key, never value) when the driver cannot carry value.
  virtual void CheckValue(const std::string& key, const std::string& value) const;
  // Whether SQL_ATTR_CONNECTION_DEAD means something: a local file has no link to lose.
  virtual bool HasLink() const { return true; }
  // Throws rtl::Exception (naming the variable) for link settings the driver cannot honour.
  virtual void CheckLink(const TConnectionSettings& settings) const;
  // SQL_ATTR_QUERY_TIMEOUT for a statement bounded by seconds in all; 0 sets none.
  virtual int StatementTimeout(int seconds) const { return seconds; }
  // Statements run on every new connection before its first use.
  virtual std::vector<std::string> ConnectionSetup() const { return {}; }
  // Why a login on a link that had to be encrypted failed before the server said anything,
  // as far as can be told from outside; empty when it cannot.
  virtual std::string RefusalReason(const TConnectionSettings& settings) const;

  // The entry points; the first call loads the library. Throws rtl::EDatabaseError.
  const OdbcApi& Api() const;
  // A new connection handle in the process's environment of this driver.
  OdbcHandle NewConnection() const;
  // Runs the connect call with text (UTF-8), wide when the driver reads narrow text as Latin-1.
  SQLRETURN Connect(SQLHDBC dbc, const std::string& text) const;
  // The opened connections of this driver that no one holds now.
  TConnectionPool& Pool() const { return pool_; }
  // Disconnects and frees each (a link already gone is freed all the same).
  void Close(std::vector<TConnectionPool::TIdle>& connections) const noexcept;

 protected:
  TOdbcDriver(std::string name, bool throughDriverManager, bool wideConnect);
  // Process-wide set-up the driver's libraries need before their first use.
  virtual void Prepare() const {}

 private:
  // Loads the entry points and creates the environment, once.
  void Load() const;

  std::string name_;               // as odbcinst.ini knows it
  bool throughDriverManager_;      // false: the driver's library is called directly
  bool wideConnect_;
  mutable std::once_flag loaded_;
  mutable OdbcApi api_;  // before env_, which is freed through it
  mutable OdbcHandle env_;
  // Allocating and freeing connections touches the environment's list of them, which not
  // every driver guards (SQLite's does not on Linux).
  mutable std::mutex envMutex_;
  // After env_: destroyed (and emptied by the destructor) before it.
  mutable TConnectionPool pool_;
};

}  // namespace data
