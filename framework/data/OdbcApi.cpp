#include "data/OdbcApi.h"

#include <dlfcn.h>
#include <odbcinst.h>

#include <mutex>

#include "rtl/SysUtils.h"

namespace data {
namespace {

// Where Debian installs ODBC drivers that odbcinst.ini names without a folder.
constexpr const char* kDriverFolder = JOBIMAGES_ODBC_DRIVER_DIR;
// Longest Driver= value read from odbcinst.ini; a path is far shorter.
constexpr int kDriverFileCapacity = 4096;

template <typename Function>
void Resolve(void* library, const std::string& file, const char* name, Function& into, bool required = true) {
  into = reinterpret_cast<Function>(::dlsym(library, name));
  if (!into && required) throw rtl::EDatabaseError("the ODBC driver " + file + " has no " + name);
}

}  // namespace

OdbcApi OdbcApi::Library(const std::string& file) {
  // RTLD_LOCAL: the driver's own SQL* names must not replace the driver manager's for others.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && file.find('/') == std::string::npos) {
    library = ::dlopen((std::string(kDriverFolder) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!library) {
    const char* why = ::dlerror();
    throw rtl::EDatabaseError("cannot load the ODBC driver " + file + (why ? std::string(": ") + why : ""));
  }
  // Never unloaded: drivers keep threads and handles for the life of the process.
  OdbcApi api;
  Resolve(library, file, "SQLAllocHandle", api.AllocHandle);
  Resolve(library, file, "SQLFreeHandle", api.FreeHandle);
  Resolve(library, file, "SQLSetEnvAttr", api.SetEnvAttr);
  Resolve(library, file, "SQLSetConnectAttr", api.SetConnectAttr);
  Resolve(library, file, "SQLGetConnectAttr", api.GetConnectAttr);
  Resolve(library, file, "SQLDriverConnect", api.DriverConnect);
  Resolve(library, file, "SQLDriverConnectW", api.DriverConnectW, false);
  Resolve(library, file, "SQLDisconnect", api.Disconnect);
  Resolve(library, file, "SQLGetDiagRec", api.GetDiagRec);
  Resolve(library, file, "SQLSetStmtAttr", api.SetStmtAttr);
  Resolve(library, file, "SQLPrepare", api.Prepare);
  Resolve(library, file, "SQLBindParameter", api.BindParameter);
  Resolve(library, file, "SQLExecute", api.Execute);
  Resolve(library, file, "SQLNumResultCols", api.NumResultCols);
  Resolve(library, file, "SQLDescribeCol", api.DescribeCol);
  Resolve(library, file, "SQLFetch", api.Fetch);
  Resolve(library, file, "SQLGetData", api.GetData);
  Resolve(library, file, "SQLEndTran", api.EndTran);
  return api;
}

OdbcApi OdbcApi::DriverManager() {
  return {&::SQLAllocHandle,    &::SQLFreeHandle,    &::SQLSetEnvAttr,      &::SQLSetConnectAttr,
          &::SQLGetConnectAttr, &::SQLDriverConnect, &::SQLDriverConnectW,  &::SQLDisconnect,
          &::SQLGetDiagRec,     &::SQLSetStmtAttr,   &::SQLPrepare,         &::SQLBindParameter,
          &::SQLExecute,        &::SQLNumResultCols, &::SQLDescribeCol,     &::SQLFetch,
          &::SQLGetData,        &::SQLEndTran};
}

std::string OdbcApi::DriverFile(const std::string& driver) {
  // odbcinst keeps no lock of its own around its file cache.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  char file[kDriverFileCapacity] = {};
  SQLGetPrivateProfileString(driver.c_str(), "Driver", "", file, sizeof file, "ODBCINST.INI");
  if (file[0] == '\0') throw rtl::EDatabaseError("the ODBC driver '" + driver + "' is not installed (odbcinst.ini)");
  return file;
}

}  // namespace data
