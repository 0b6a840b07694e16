#pragma once
// The ODBC side of TUniConnection, shared with TUniQuery.
#include "OdbcHandle.h"
#include "TUniConnection.h"

namespace data {

struct TUniConnection::Impl {
  explicit Impl(TConnectionSettings s) : settings(std::move(s)) {}

  TConnectionSettings settings;
  OdbcHandle env;
  OdbcHandle dbc;  // after env: released before it
  bool connected = false;
  int connectCount = 0;

  void Connect();
  void Disconnect() noexcept;
  // The driver's own view: is the link to the server gone?
  bool LinkDead() const;
  // Throws the diagnostics as rtl::EDatabaseError; a lost link closes the connection first.
  [[noreturn]] void Fail(OdbcDiagnostics diagnostics);
};

}  // namespace data
