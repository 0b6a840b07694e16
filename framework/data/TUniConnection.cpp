#include "data/TUniConnection.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "rtl/SysUtils.h"
#include "data/TDataLog.h"
#include "data/TDataStats.h"
#include "data/TUniConnectionImpl.h"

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

// Once for the process, at its first connect: a link whose server is not verified.
void WarnOnceIfNotVerified(const TConnectionSettings& s) {
  static std::atomic<bool> warned{false};
  // Microsoft's driver unset keeps its own default, which in driver 18 verifies.
  if (!s.sqlitePath.empty() || s.VerifiesServer() || (s.UsesMicrosoftDriver() && s.encrypt == TEncrypt::Default)) {
    return;
  }
  if (warned.exchange(true)) return;
  TDataLog::Warning("database " + s.Describe() + ": the link is not verified (" + s.Protection() +
                    "), so whoever sits on the network path can read the lookups or pose as the server; "
                    "to verify it set JOBIMAGES_DB_CA_FILE to the server's certificate or its root, or "
                    "JOBIMAGES_DB_ENCRYPT=yes to verify against the system's store");
}

// The tests' close hook: the flag keeps a close without one free of the lock.
std::atomic<bool> closeHookSet{false};
std::mutex closeHookMutex;
std::shared_ptr<const std::function<void()>> closeHook;

void RunCloseHook() {
  if (!closeHookSet.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(closeHookMutex);
    hook = closeHook;
  }
  if (hook && *hook) (*hook)();
}

// Attributes a session could change that a reset puts back as the driver had them at connect.
constexpr SQLINTEGER kRestoredAttributes[] = {SQL_ATTR_TXN_ISOLATION, SQL_ATTR_ACCESS_MODE};
// What a pooled link to a server is asked before reuse: the server may have dropped it meanwhile.
constexpr const char* kProbeStatement = "select 1";
// How long the question may wait for its answer (FreeTDS waits as long again for its cancel):
// a server that answers at all answers that in milliseconds.
constexpr int kProbeTimeoutSeconds = 1;

}  // namespace

std::optional<OdbcDiagnostics> TUniConnection::Impl::Run(SQLHDBC handle, std::string text, int timeout) const {
  const OdbcApi& api = Api();
  OdbcHandle statement(SQL_HANDLE_STMT, handle, api);
  // A link that went silent must not hold the thread beyond the time-out.
  if (timeout > 0) {
    api.SetStmtAttr(statement.Get(), SQL_ATTR_QUERY_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
  }
  SQLRETURN rc = api.Prepare(statement.Get(), reinterpret_cast<SQLCHAR*>(text.data()),
                             static_cast<SQLINTEGER>(text.size()));
  if (!Failed(rc)) rc = api.Execute(statement.Get());
  if (Failed(rc)) return ReadDiagnostics(api, SQL_HANDLE_STMT, statement.Get(), "SQLExecute");
  return std::nullopt;
}

OdbcHandle TUniConnection::Impl::Open() {
  OdbcHandle newDbc = driver.NewConnection();
  const OdbcApi& api = Api();
  // Give up on an unreachable server after the login time-out instead of the system's.
  if (Failed(api.SetConnectAttr(newDbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                                IntegerAttribute(settings.loginTimeoutSeconds), 0))) {
    Fail(ReadDiagnostics(api, SQL_HANDLE_DBC, newDbc.Get(), "SQLSetConnectAttr"));
  }
  // Each statement commits on its own: no transaction is ever left open.
  if (Failed(api.SetConnectAttr(newDbc.Get(), SQL_ATTR_AUTOCOMMIT, IntegerAttribute(SQL_AUTOCOMMIT_ON), 0))) {
    Fail(ReadDiagnostics(api, SQL_HANDLE_DBC, newDbc.Get(), "SQLSetConnectAttr"));
  }
  WarnOnceIfNotVerified(settings);
  if (Failed(driver.Connect(newDbc.Get(), target))) {
    OdbcDiagnostics d = ReadDiagnostics(api, SQL_HANDLE_DBC, newDbc.Get(), "SQLDriverConnect");
    LogRefusedLogin(d);
    Fail(std::move(d));
  }
  for (const std::string& setup : driver.ConnectionSetup()) {
    if (auto failure = Run(newDbc.Get(), setup, driver.StatementTimeout(settings.queryTimeoutSeconds))) {
      api.Disconnect(newDbc.Get());
      Fail(std::move(*failure));
    }
  }
  defaults.clear();
  for (SQLINTEGER attribute : kRestoredAttributes) {
    SQLULEN value = 0;
    // An attribute the driver cannot report is one it cannot change either.
    if (!Failed(api.GetConnectAttr(newDbc.Get(), attribute, &value, 0, nullptr))) defaults.emplace_back(attribute, value);
  }
  return newDbc;
}

OdbcHandle TUniConnection::Impl::Reuse() {
  std::vector<TConnectionPool::TIdle> closing;
  OdbcHandle found;
  if (auto idle = driver.Pool().Take(target, closing)) {
    // A server may have dropped a link while it sat in the pool; a local file cannot. One that
    // does not answer is closed, and a login made: the others may be as dead, and each would
    // cost its wait.
    if (!driver.HasLink() || !Run(idle->dbc.Get(), kProbeStatement, kProbeTimeoutSeconds)) {
      found = std::move(idle->dbc);
    } else {
      closing.push_back(std::move(*idle));
    }
  }
  driver.Close(closing);
  return found;
}

void TUniConnection::Impl::Connect() {
  if (connected) return;
  try {
    if (target.empty()) target = settings.ConnectionString();
    OdbcHandle reused = Reuse();
    dbc = reused ? std::move(reused) : Open();
  } catch (const rtl::Exception& e) {
    TDataStats::connectFailures.fetch_add(1, std::memory_order_relaxed);
    TDataStats::lastConnectFailed.store(true, std::memory_order_relaxed);
    // The SQLite driver says only "connect failed" for a file that is not there.
    std::error_code ec;
    std::string reason = e.what();
    if (!settings.sqlitePath.empty() && !std::filesystem::exists(settings.sqlitePath, ec)) reason += ": no such file";
    // The log names the target; the user sees the driver's reason only.
    throw rtl::EDatabaseError(reason, "connecting to " + settings.Describe());
  }
  TDataStats::lastConnectFailed.store(false, std::memory_order_relaxed);
  connected = true;
  ++connectCount;
  TDataStats::openConnections.fetch_add(1, std::memory_order_relaxed);
}

bool TUniConnection::Impl::Reset() noexcept {
  const OdbcApi& api = Api();
  SQLULEN autocommit = SQL_AUTOCOMMIT_OFF;
  if (Failed(api.GetConnectAttr(dbc.Get(), SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr))) return false;
  std::vector<std::pair<SQLINTEGER, SQLULEN>> changed;
  for (const auto& [attribute, value] : defaults) {
    SQLULEN now = 0;
    if (Failed(api.GetConnectAttr(dbc.Get(), attribute, &now, 0, nullptr))) return false;
    if (now != value) changed.emplace_back(attribute, value);
  }
  // As the lookups leave it (read from the driver's own copy: nothing goes over the wire).
  if (autocommit == SQL_AUTOCOMMIT_ON && changed.empty()) return true;
  // Putting it back over a link waits on the server, which may have gone silent, and would hold
  // the closing thread: such a link is closed, and the server rolls back what it left open.
  if (driver.HasLink()) return false;
  // Rolled back first: turning auto-commit on would commit what is open.
  if (Failed(api.EndTran(SQL_HANDLE_DBC, dbc.Get(), SQL_ROLLBACK))) return false;
  if (Failed(api.SetConnectAttr(dbc.Get(), SQL_ATTR_AUTOCOMMIT, IntegerAttribute(SQL_AUTOCOMMIT_ON), 0))) return false;
  for (const auto& [attribute, value] : changed) {
    if (Failed(api.SetConnectAttr(dbc.Get(), attribute, IntegerAttribute(static_cast<std::intptr_t>(value)), 0))) {
      return false;
    }
  }
  return true;
}

void TUniConnection::Impl::Release() noexcept {
  if (!connected) {
    dbc.Reset();
    return;
  }
  // A link with a statement still open, or one the driver knows is gone, is not passed on.
  if (statements == 0 && !LinkDead() && Reset()) {
    connected = false;
    TDataStats::openConnections.fetch_sub(1, std::memory_order_relaxed);
    std::vector<TConnectionPool::TIdle> closing =
        driver.Pool().Give({target, std::move(dbc), TConnectionPool::Clock::now()});
    driver.Close(closing);
    return;
  }
  Disconnect();
}

void TUniConnection::Impl::Disconnect() noexcept {
  if (connected) {
    // A link that is already gone cannot be closed politely; the handle goes all the same.
    Api().Disconnect(dbc.Get());
    TDataStats::openConnections.fetch_sub(1, std::memory_order_relaxed);
  }
  dbc.Reset();
  connected = false;
}

bool TUniConnection::Impl::LinkDead() const {
  if (!connected || !driver.HasLink()) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = Api().GetConnectAttr(dbc.Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  // A driver that cannot tell is taken as alive.
  return !Failed(rc) && dead == SQL_CD_TRUE;
}

void TUniConnection::Impl::Fail(OdbcDiagnostics diagnostics, bool statement) {
  // FreeTDS reports the first failure on a dropped link as 01000, not 08: ask as well.
  const bool lost = diagnostics.connectionLost || LinkDead();
  if (lost) Disconnect();
  if (statement && diagnostics.timedOut) {
    TDataLog::Error("database " + settings.Describe() + ": a statement had no answer within " +
                    std::to_string(settings.queryTimeoutSeconds) + " s and was cancelled" +
                    (lost ? "; the link was closed, the next use connects again" : ""));
  }
  throw rtl::EDatabaseError(WithoutPassword(std::move(diagnostics.message), settings.password));
}

void TUniConnection::Impl::LogRefusedLogin(const OdbcDiagnostics& d) const {
  // A server that answered (a wrong password, an unknown database) said why itself.
  if (!settings.RequiresEncryption() || d.fromServer) return;
  std::string reason = driver.RefusalReason(settings);
  if (reason.empty()) reason = WithoutPassword(d.message, settings.password);
  TDataLog::Error("database " + settings.Describe() + ": login refused, the link must be " + settings.Protection() +
                  ": " + reason);
}

TUniConnection::TUniConnection(TConnectionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

TUniConnection::~TUniConnection() {
  RunCloseHook();
  impl_->Release();
}

void TUniConnection::SetConnected(bool on) {
  if (on) {
    impl_->Connect();
    return;
  }
  RunCloseHook();
  impl_->Release();
}

bool TUniConnection::Connected() const { return impl_->connected; }

int TUniConnection::ConnectCount() const { return impl_->connectCount; }

const TConnectionSettings& TUniConnection::Settings() const { return impl_->settings; }

TUniConnection::Impl& TUniConnection::impl() { return *impl_; }

void TUniConnection::SetCloseHookForTests(std::function<void()> hook) {
  std::lock_guard lock(closeHookMutex);
  const bool set = static_cast<bool>(hook);
  closeHook = set ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  closeHookSet.store(set, std::memory_order_release);
}

}  // namespace data
