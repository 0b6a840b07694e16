#pragma once
// Owner of one ODBC handle, and the driver's diagnostics of a failed call.
#include <mutex>
#include <string>

#include "data/OdbcApi.h"

namespace data {

class OdbcHandle {
 public:
  OdbcHandle() = default;
  // Allocates a handle of type under parent through api; guard, when given, is held while
  // the handle is allocated and freed. Throws rtl::EDatabaseError when it cannot.
  OdbcHandle(SQLSMALLINT type, SQLHANDLE parent, const OdbcApi& api, std::mutex* guard = nullptr);
  ~OdbcHandle() { Reset(); }
  OdbcHandle(OdbcHandle&& other) noexcept;
  OdbcHandle& operator=(OdbcHandle&& other) noexcept;
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;

  SQLHANDLE Get() const { return handle_; }
  SQLSMALLINT Type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  void Reset() noexcept;

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE handle_ = nullptr;
  const OdbcApi* api_ = nullptr;
  std::mutex* guard_ = nullptr;
};

struct OdbcDiagnostics {
  std::string message;          // every record's text, joined by line breaks
  bool connectionLost = false;  // a record of SQLSTATE class 08: the link is gone
  bool timedOut = false;        // HYT00 or HYT01: no answer within the time-out
  bool fromServer = false;      // a record the server sent, not one of the client library's own
};

bool Failed(SQLRETURN rc);
// Reads every diagnostic record of handle; what names the call when the driver says nothing.
OdbcDiagnostics ReadDiagnostics(const OdbcApi& api, SQLSMALLINT type, SQLHANDLE handle, const std::string& what);

}  // namespace data
