// Measures what one ODBC call costs as the process's open connections grow, through
// unixODBC's driver manager and through the driver's own library, for the SQLite driver
// (on a fixture file) and FreeTDS (against the TDS test server).
//
//   odbc_calls [--binding dm|direct] [--driver sqlite|freetds] [--connections N]
//              [--threads T] [--seconds S] [--threading 0-3] [--pooling] [--no-memstatus] [--churn]
//
// --threading and --pooling write an odbcinst.ini with that [ODBC] section (the system's
// drivers copied in) and point ODBCSYSINI at it before the first ODBC call.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FixtureDatabase.h"
#include "data/OdbcApi.h"
#include "data/OdbcHandle.h"
#include "data/TConnectionSettings.h"
#include "TdsServer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string binding = "direct";
  std::string driver = "sqlite";
  int connections = 1;
  int threads = 1;
  double seconds = 2;
  int threading = -1;  // -1: leave odbcinst.ini as the system has it
  bool pooling = false;
  bool memstatus = true;
  bool churn = false;     // one more thread opens and closes connections all the while  // SQLite's global count of its allocations, under a process-wide mutex
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--binding") o.binding = next();
    else if (arg == "--driver") o.driver = next();
    else if (arg == "--connections") o.connections = std::stoi(next());
    else if (arg == "--threads") o.threads = std::stoi(next());
    else if (arg == "--seconds") o.seconds = std::stod(next());
    else if (arg == "--threading") o.threading = std::stoi(next());
    else if (arg == "--pooling") o.pooling = true;
    else if (arg == "--no-memstatus") o.memstatus = false;
    else if (arg == "--churn") o.churn = true;
    else throw std::runtime_error("unknown option " + arg);
  }
  if (o.binding != "dm" && o.binding != "direct") throw std::runtime_error("--binding is dm or direct");
  if (o.driver != "sqlite" && o.driver != "freetds") throw std::runtime_error("--driver is sqlite or freetds");
  return o;
}

// An odbcinst.ini of the system's drivers under the [ODBC] section asked for.
void PointOdbcsysiniAt(const Options& o, const std::filesystem::path& folder) {
  std::ifstream system("/etc/odbcinst.ini");
  std::ofstream out(folder / "odbcinst.ini");
  out << "[ODBC]\n";
  if (o.threading >= 0) out << "Threading=" << o.threading << "\n";
  if (o.pooling) out << "Pooling=Yes\n";
  out << "\n" << system.rdbuf();
  out.close();
  ::setenv("ODBCSYSINI", folder.c_str(), 1);
}

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Check(const data::OdbcApi& api, SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  if (data::Failed(rc)) throw std::runtime_error(std::string(what) + ": " + data::ReadDiagnostics(api, type, handle, what).message);
}

data::OdbcHandle Open(const data::OdbcApi& api, SQLHENV env, const std::string& target) {
  data::OdbcHandle dbc(SQL_HANDLE_DBC, env, api);
  std::string text = target;
  Check(api,
        api.DriverConnect(dbc.Get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                          static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc.Get(), "SQLDriverConnect");
  return dbc;
}

// One lookup as the data layer runs it: ten ODBC calls.
constexpr int kCallsPerLookup = 10;

void Lookup(const data::OdbcApi& api, SQLHDBC dbc, std::int32_t value) {
  data::OdbcHandle stmt(SQL_HANDLE_STMT, dbc, api);
  SQLHSTMT h = stmt.Get();
  SQLCHAR sql[] = "select ? as r";
  Check(api, api.Prepare(h, sql, SQL_NTS), SQL_HANDLE_STMT, h, "SQLPrepare");
  SQLLEN length = 0;
  Check(api, api.BindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &length),
        SQL_HANDLE_STMT, h, "SQLBindParameter");
  Check(api, api.Execute(h), SQL_HANDLE_STMT, h, "SQLExecute");
  SQLSMALLINT columns = 0;
  Check(api, api.NumResultCols(h, &columns), SQL_HANDLE_STMT, h, "SQLNumResultCols");
  SQLCHAR name[64];
  SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  Check(api, api.DescribeCol(h, 1, name, sizeof name, &nameLength, &type, &size, &digits, &nullable), SQL_HANDLE_STMT,
        h, "SQLDescribeCol");
  Check(api, api.Fetch(h), SQL_HANDLE_STMT, h, "SQLFetch");
  char16_t text[32];
  SQLLEN got = 0;
  Check(api, api.GetData(h, 1, SQL_C_WCHAR, text, sizeof text, &got), SQL_HANDLE_STMT, h, "SQLGetData");
  if (api.Fetch(h) != SQL_NO_DATA) throw std::runtime_error("a second row");
}

// The process's resident memory in KiB.
double ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Result {
  std::uint64_t lookups = 0;
  double seconds = 0;
  double maxLookupMicros = 0;
  std::uint64_t churned = 0;
};

Result RunLookups(const data::OdbcApi& api, SQLHENV env, const std::string& target,
                  const std::vector<data::OdbcHandle>& own, const Options& o) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> churned{0};
  std::vector<double> worst(own.size());
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (std::size_t t = 0; t < own.size(); ++t) {
    workers.emplace_back([&, t, dbc = own[t].Get()] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto began = Clock::now();
        Lookup(api, dbc, static_cast<std::int32_t>(++n));
        worst[t] = std::max(worst[t], Micros(Clock::now() - began));
      }
      total += n;
    });
  }
  if (o.churn) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        data::OdbcHandle dbc = Open(api, env, target);
        api.Disconnect(dbc.Get());
        ++churned;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {total.load(), seconds, *std::max_element(worst.begin(), worst.end()), churned.load()};
}

// Closes dbc and returns how long that took.
double CloseMicros(const data::OdbcApi& api, data::OdbcHandle& dbc) {
  const auto began = Clock::now();
  api.Disconnect(dbc.Get());
  dbc.Reset();
  return Micros(Clock::now() - began);
}

// The cheapest call there is: the manager's own checks and little else.
double ProbeMicros(const data::OdbcApi& api, SQLHDBC dbc) {
  constexpr int kProbeCalls = 20'000;
  const auto probing = Clock::now();
  for (int i = 0; i < kProbeCalls; ++i) {
    SQLUINTEGER autocommit = 0;
    api.GetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
  }
  return Micros(Clock::now() - probing) / kProbeCalls;
}

// Closing a link whose server has stopped answering, and one whose server is gone.
std::string DeadLinkCloses(const data::OdbcApi& api, SQLHENV env, const std::string& target,
                           std::unique_ptr<test_support::TdsServer>& tds) {
  data::OdbcHandle silent = Open(api, env, target);
  data::OdbcHandle orphan = Open(api, env, target);
  tds->SetMode(test_support::TdsServer::Mode::Hang);
  const double silentMicros = CloseMicros(api, silent);
  tds.reset();
  const double orphanMicros = CloseMicros(api, orphan);
  return " | close, server silent " + std::to_string(static_cast<int>(silentMicros)) + " us, server gone " +
         std::to_string(static_cast<int>(orphanMicros)) + " us";
}

struct Figures {
  double openMicros = 0;
  double kibPerConnection = 0;
  double probeMicros = 0;
  Result lookups;
  double closeMicros = 0;
  std::string deadLinks;
};

Figures Measure(const Options& o, const data::OdbcApi& api, SQLHENV env, const std::string& target,
                std::unique_ptr<test_support::TdsServer>& tds) {
  Figures f;
  // The measured connections are opened first: unixODBC puts each new handle at the head
  // of its list, so these are the ones found last, as an old session's would be.
  data::OdbcHandle probe = Open(api, env, target);
  std::vector<data::OdbcHandle> own;
  for (int t = 0; t < o.threads; ++t) own.push_back(Open(api, env, target));

  // The crowd: connections that stay open and idle while the lookups run.
  const double residentBefore = ResidentKib();
  const auto opening = Clock::now();
  std::vector<data::OdbcHandle> idle;
  idle.reserve(static_cast<std::size_t>(o.connections));
  for (int i = 1; i < o.connections; ++i) idle.push_back(Open(api, env, target));
  if (o.connections > 1) {
    f.openMicros = Micros(Clock::now() - opening) / (o.connections - 1);
    f.kibPerConnection = (ResidentKib() - residentBefore) / (o.connections - 1);
  }

  f.probeMicros = ProbeMicros(api, probe.Get());
  f.lookups = RunLookups(api, env, target, own, o);
  for (auto& dbc : own) api.Disconnect(dbc.Get());
  // Closing one connection while the crowd stays open.
  f.closeMicros = CloseMicros(api, probe);
  for (auto& dbc : idle) api.Disconnect(dbc.Get());
  idle.clear();
  if (tds) f.deadLinks = DeadLinkCloses(api, env, target, tds);
  return f;
}

void Print(const Options& o, const Figures& f) {
  const Result& r = f.lookups;
  const double perLookup = r.seconds * 1e6 * o.threads / static_cast<double>(std::max<std::uint64_t>(r.lookups, 1));
  std::printf(
      "binding=%s driver=%s threading=%s pooling=%s connections=%d threads=%d | open %.0f us, %.1f KiB | "
      "GetConnectAttr %.2f us | lookups/s %.0f | %.1f us per lookup per thread (%.2f us per call), slowest %.0f us | "
      "churn %.0f/s | close %.0f us%s\n",
      o.binding.c_str(), o.driver.c_str(), o.threading >= 0 ? std::to_string(o.threading).c_str() : "default",
      o.pooling ? "yes" : "no", o.connections, o.threads, f.openMicros, f.kibPerConnection, f.probeMicros,
      static_cast<double>(r.lookups) / r.seconds, perLookup, perLookup / kCallsPerLookup, r.maxLookupMicros,
      static_cast<double>(r.churned) / r.seconds, f.closeMicros, f.deadLinks.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = Parse(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() / ("odbc-calls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    if (o.threading >= 0 || o.pooling) PointOdbcsysiniAt(o, folder);
    RaiseFileLimit();
    // Must come before anything starts SQLite, the fixture database included.
    if (!o.memstatus) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    test_support::FixtureDatabase db;
    std::unique_ptr<test_support::TdsServer> tds;
    data::TConnectionSettings settings = db.settings();
    if (o.driver == "freetds") {
      tds = std::make_unique<test_support::TdsServer>(db.path().string());
      settings = tds->settings();
    }
    const std::string driverName = o.driver == "sqlite" ? "SQLite3" : "FreeTDS";
    const data::OdbcApi api =
        o.binding == "dm" ? data::OdbcApi::DriverManager() : data::OdbcApi::Library(data::OdbcApi::DriverFile(driverName));
    data::OdbcHandle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE, api);
    Check(api, api.SetEnvAttr(env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          SQL_HANDLE_ENV, env.Get(), "SQLSetEnvAttr");

    const Figures figures = Measure(o, api, env.Get(), settings.ConnectionString(), tds);
    std::filesystem::remove_all(folder);
    Print(o, figures);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "odbc_calls: " << e.what() << "\n";
    return 1;
  }
}
