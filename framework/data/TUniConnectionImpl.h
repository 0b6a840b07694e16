#pragma once
// The ODBC side of TUniConnection, shared with TUniQuery.
#include "data/OdbcHandle.h"
#include "data/TOdbcDriver.h"
#include "data/TUniConnection.h"

namespace data {

struct TUniConnection::Impl {
  explicit Impl(TConnectionSettings s) : settings(std::move(s)), driver(TOdbcDriver::For(settings)) {}

  TConnectionSettings settings;
  const TOdbcDriver& driver;  // chosen once from settings; lives for the process
  OdbcHandle dbc;
  bool connected = false;
  int connectCount = 0;

  const OdbcApi& Api() const { return driver.Api(); }
  void Connect();
  // Closes the link and frees its handle; safe on any thread, as long as no query runs.
  void Disconnect() noexcept;
  // The driver's own view: is the link to the server gone?
  bool LinkDead() const;
  // Throws the diagnostics as rtl::EDatabaseError; a lost link closes the connection first.
  // A statement's time-out is logged with the target.
  [[noreturn]] void Fail(OdbcDiagnostics diagnostics, bool statement = false);
  // The log's account of a refused login on a link that had to be encrypted.
  void LogRefusedLogin(const OdbcDiagnostics& diagnostics) const;
};

}  // namespace data
