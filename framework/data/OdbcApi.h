#pragma once
// The ODBC entry points one binding offers: unixODBC's driver manager, or a driver's own
// library called directly. Every ODBC call of this layer goes through one of these tables.
#include <sql.h>
#include <sqlext.h>

#include <string>

namespace data {

struct OdbcApi {
  decltype(&::SQLAllocHandle) AllocHandle = nullptr;
  decltype(&::SQLFreeHandle) FreeHandle = nullptr;
  decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
  decltype(&::SQLSetConnectAttr) SetConnectAttr = nullptr;
  decltype(&::SQLGetConnectAttr) GetConnectAttr = nullptr;
  decltype(&::SQLDriverConnect) DriverConnect = nullptr;
  decltype(&::SQLDriverConnectW) DriverConnectW = nullptr;  // null when the driver has no wide entry points
  decltype(&::SQLDisconnect) Disconnect = nullptr;
  decltype(&::SQLGetDiagRec) GetDiagRec = nullptr;
  decltype(&::SQLSetStmtAttr) SetStmtAttr = nullptr;
  decltype(&::SQLPrepare) Prepare = nullptr;
  decltype(&::SQLBindParameter) BindParameter = nullptr;
  decltype(&::SQLExecute) Execute = nullptr;
  decltype(&::SQLNumResultCols) NumResultCols = nullptr;
  decltype(&::SQLDescribeCol) DescribeCol = nullptr;
  decltype(&::SQLFetch) Fetch = nullptr;
  decltype(&::SQLGetData) GetData = nullptr;
  decltype(&::SQLEndTran) EndTran = nullptr;

  // unixODBC, as linked into the program.
  static OdbcApi DriverManager();
  // The driver library at file (a path, or a name in the system's ODBC driver folder),
  // loaded for the life of the process. Throws rtl::EDatabaseError when it cannot be
  // loaded or lacks an entry point.
  static OdbcApi Library(const std::string& file);
  // The library odbcinst.ini names for driver (its Driver= key); throws rtl::EDatabaseError
  // when the driver is not installed.
  static std::string DriverFile(const std::string& driver);
};

}  // namespace data
