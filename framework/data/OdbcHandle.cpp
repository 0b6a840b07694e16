#include "data/OdbcHandle.h"

#include <utility>
#include <vector>

#include "rtl/SysUtils.h"

namespace data {

OdbcHandle::OdbcHandle(SQLSMALLINT type, SQLHANDLE parent, const OdbcApi& api, std::mutex* guard)
    : type_(type), api_(&api), guard_(guard) {
  SQLRETURN rc = SQL_ERROR;
  {
    std::unique_lock lock = guard ? std::unique_lock(*guard) : std::unique_lock<std::mutex>();
    rc = api.AllocHandle(type, parent, &handle_);
  }
  if (Failed(rc)) {
    handle_ = SQL_NULL_HANDLE;
    // An environment has no parent to ask; the others report on their parent.
    if (type == SQL_HANDLE_ENV) throw rtl::EDatabaseError("cannot allocate an ODBC environment");
    const SQLSMALLINT parentType = type == SQL_HANDLE_DBC ? SQL_HANDLE_ENV : SQL_HANDLE_DBC;
    throw rtl::EDatabaseError(ReadDiagnostics(api, parentType, parent, "SQLAllocHandle").message);
  }
}

OdbcHandle::OdbcHandle(OdbcHandle&& other) noexcept
    : type_(other.type_),
      handle_(std::exchange(other.handle_, nullptr)),
      api_(other.api_),
      guard_(other.guard_) {}

OdbcHandle& OdbcHandle::operator=(OdbcHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    type_ = other.type_;
    handle_ = std::exchange(other.handle_, nullptr);
    api_ = other.api_;
    guard_ = other.guard_;
  }
  return *this;
}

void OdbcHandle::Reset() noexcept {
  if (handle_ == SQL_NULL_HANDLE) return;
  std::unique_lock lock = guard_ ? std::unique_lock(*guard_) : std::unique_lock<std::mutex>();
  // Freeing fails only on a handle that is still busy; there is nothing left to do then.
  api_->FreeHandle(type_, handle_);
  handle_ = SQL_NULL_HANDLE;
}

bool Failed(SQLRETURN rc) { return rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA; }

OdbcDiagnostics ReadDiagnostics(const OdbcApi& api, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  // Driver texts are short; a longer one is cut rather than lost.
  constexpr SQLSMALLINT kMessageCapacity = 2048;
  constexpr SQLINTEGER kClientLibraryFirst = 20000, kClientLibraryLast = 20999;
  OdbcDiagnostics d;
  std::vector<SQLCHAR> text(kMessageCapacity);
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc = api.GetDiagRec(type, handle, record, state, &native, text.data(), kMessageCapacity, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    const std::string sqlState(reinterpret_cast<const char*>(state));
    if (sqlState.starts_with("08")) d.connectionLost = true;
    if (sqlState == "HYT00" || sqlState == "HYT01") d.timedOut = true;
    // FreeTDS numbers its own messages from 20000 on; SQL Server's are below, or 50000 and up.
    if (native > 0 && (native < kClientLibraryFirst || native > kClientLibraryLast)) d.fromServer = true;
    if (!d.message.empty()) d.message += '\n';
    d.message += reinterpret_cast<const char*>(text.data());
  }
  if (d.message.empty()) d.message = what + " failed without a diagnostic";
  return d;
}

}  // namespace data
