#pragma once
// The ODBC side of TUniConnection, shared with TUniQuery.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/OdbcHandle.h"
#include "data/TOdbcDriver.h"
#include "data/TUniConnection.h"

namespace data {

struct TUniConnection::Impl {
  explicit Impl(TConnectionSettings s) : settings(std::move(s)), driver(TOdbcDriver::For(settings)) {}

  // One statement handle on the link, counted while it lives: a link with one still open is
  // never pooled.
  class TStatement {
   public:
    explicit TStatement(Impl& connection)
        : connection_(connection), handle_(SQL_HANDLE_STMT, connection.dbc.Get(), connection.Api()) {
      ++connection_.statements;
    }
    ~TStatement() {
      handle_.Reset();
      --connection_.statements;
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    SQLHSTMT Get() const { return handle_.Get(); }
    void Reset() noexcept { handle_.Reset(); }

   private:
    Impl& connection_;
    OdbcHandle handle_;
  };

  TConnectionSettings settings;
  const TOdbcDriver& driver;  // chosen once from settings; lives for the process
  std::string target;         // the connection string, made at the first connect: the pool's key
  OdbcHandle dbc;
  bool connected = false;
  int connectCount = 0;
  int statements = 0;  // TStatements alive on dbc
  // Connection attributes as the driver set them at connect, put back before the link is pooled.
  std::vector<std::pair<SQLINTEGER, SQLULEN>> defaults;

  const OdbcApi& Api() const { return driver.Api(); }
  void Connect();
  // Hands the link to the driver's pool, reset, when it can be reused; else closes it.
  void Release() noexcept;
  // Closes the link for good and frees its handle; safe on any thread, as long as no query runs.
  void Disconnect() noexcept;
  // The driver's own view: is the link to the server gone?
  bool LinkDead() const;
  // Throws the diagnostics as rtl::EDatabaseError; a lost link closes the connection first.
  // A statement's time-out is logged with the target.
  [[noreturn]] void Fail(OdbcDiagnostics diagnostics, bool statement = false);
  // The log's account of a refused login on a link that had to be encrypted.
  void LogRefusedLogin(const OdbcDiagnostics& diagnostics) const;

 private:
  // A new link: the login, then the driver's set-up statement.
  OdbcHandle Open();
  // A pooled link to the same target that still answers; an empty handle when there is none.
  OdbcHandle Reuse();
  // Runs text on handle, waiting at most timeout seconds when positive (0: no limit); the
  // diagnostics when it fails.
  std::optional<OdbcDiagnostics> Run(SQLHDBC handle, std::string text, int timeout) const;
  // Leaves nothing of the last owner's on the link: its transaction rolled back, auto-commit
  // on and the attributes as at connect. False when the link must be closed instead: that
  // failed, or it would take a round trip to a server.
  bool Reset() noexcept;
};

}  // namespace data
