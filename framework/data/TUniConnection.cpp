#include "TUniConnection.h"

#include <cstdint>
#include <string_view>

#include "SysUtils.h"
#include "TUniConnectionImpl.h"
#include "Utf16.h"

namespace data {
namespace {

// Drivers may echo the connection string; the password must not reach a message.
std::string WithoutPassword(std::string message, const std::string& password) {
  if (password.empty()) return message;
  constexpr std::string_view kMask = "***";
  for (auto pos = message.find(password); pos != std::string::npos; pos = message.find(password, pos)) {
    message.replace(pos, password.size(), kMask);
    pos += kMask.size();
  }
  return message;
}

SQLPOINTER IntegerAttribute(std::intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

SQLRETURN DriverConnect(SQLHDBC dbc, const TConnectionSettings& settings) {
  std::string target = settings.ConnectionString();
  // The SQLite3 driver has no wide entry points (the manager would narrow the text to
  // Latin-1), so it gets the UTF-8 bytes as they are.
  if (!settings.sqlitePath.empty()) {
    return SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(target.data()),
                            static_cast<SQLSMALLINT>(target.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  // FreeTDS reads a narrow connection string as Latin-1; wide keeps a non-ASCII password intact.
  std::u16string wide = Utf8ToUtf16(target);
  return SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                           static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

}  // namespace

void TUniConnection::Impl::Connect() {
  if (connected) return;
  OdbcHandle newEnv(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (Failed(SQLSetEnvAttr(newEnv.Get(), SQL_ATTR_ODBC_VERSION, IntegerAttribute(SQL_OV_ODBC3), 0))) {
    Fail(ReadDiagnostics(SQL_HANDLE_ENV, newEnv.Get(), "SQLSetEnvAttr"));
  }
  OdbcHandle newDbc(SQL_HANDLE_DBC, newEnv.Get());
  // Give up on an unreachable server after the login time-out instead of the system's.
  if (Failed(SQLSetConnectAttr(newDbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                               IntegerAttribute(settings.loginTimeoutSeconds), 0))) {
    Fail(ReadDiagnostics(SQL_HANDLE_DBC, newDbc.Get(), "SQLSetConnectAttr"));
  }
  // Each statement commits on its own: no transaction is ever left open.
  if (Failed(SQLSetConnectAttr(newDbc.Get(), SQL_ATTR_AUTOCOMMIT, IntegerAttribute(SQL_AUTOCOMMIT_ON), 0))) {
    Fail(ReadDiagnostics(SQL_HANDLE_DBC, newDbc.Get(), "SQLSetConnectAttr"));
  }
  if (Failed(DriverConnect(newDbc.Get(), settings))) {
    Fail(ReadDiagnostics(SQL_HANDLE_DBC, newDbc.Get(), "SQLDriverConnect"));
  }
  env = std::move(newEnv);
  dbc = std::move(newDbc);
  connected = true;
  ++connectCount;
}

void TUniConnection::Impl::Disconnect() noexcept {
  // A link that is already gone cannot be closed politely; the handles go all the same.
  if (connected) SQLDisconnect(dbc.Get());
  dbc.Reset();
  env.Reset();
  connected = false;
}

bool TUniConnection::Impl::LinkDead() const {
  if (!connected) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  // A driver that cannot tell (SQLite3) is taken as alive: it has no link to lose.
  const SQLRETURN rc = SQLGetConnectAttr(dbc.Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return !Failed(rc) && dead == SQL_CD_TRUE;
}

void TUniConnection::Impl::Fail(OdbcDiagnostics diagnostics) {
  // FreeTDS reports the first failure on a dropped link as 01000, not 08: ask as well.
  if (diagnostics.connectionLost || LinkDead()) Disconnect();
  throw rtl::EDatabaseError(WithoutPassword(std::move(diagnostics.message), settings.password));
}

TUniConnection::TUniConnection(TConnectionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

TUniConnection::~TUniConnection() { impl_->Disconnect(); }

void TUniConnection::SetConnected(bool on) {
  if (on) {
    impl_->Connect();
  } else {
    impl_->Disconnect();
  }
}

bool TUniConnection::Connected() const { return impl_->connected; }

int TUniConnection::ConnectCount() const { return impl_->connectCount; }

const TConnectionSettings& TUniConnection::Settings() const { return impl_->settings; }

TUniConnection::Impl& TUniConnection::impl() { return *impl_; }

}  // namespace data
