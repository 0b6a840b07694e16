// The start options: each row of the table lands its value in its own field, and --help lists
// every row with the default the parser would use.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/TServerOptions.h"
#include "rtl/EStartError.h"

namespace web {
namespace {

using namespace std::chrono_literals;

TEST(ServerOptionsTest, EachOptionLandsInItsOwnField) {
  struct TCase {
    std::vector<std::string> args;
    // Says whether the value reached its field; many of these also check that a neighbouring field
    // was left alone.
    std::function<bool(const TServerOptions&)> landed;
  };
  // Neighbours are compared with a default-built object instead of fixed numbers, so changing a
  // default does not break these rows. The lambdas hold it by reference, so it must outlive the
  // table.
  const TServerOptions defaults;
  // Both spellings appear, "--name value" as two arguments and "--name=value" as one. Some rows
  // also pin a conversion: "1.5" seconds becomes 1500ms, "/jobs/" loses its final slash, and "off"
  // after 9100 leaves the admin port unset.
  const std::vector<TCase> cases = {
      {{"--http-port", "0"}, [](auto& o) { return o.httpPort == 0 && !o.httpsPort; }},
      {{"--https-port=9443"}, [](auto& o) { return o.httpsPort == 9443 && !o.httpsOff && !o.httpPort; }},
      {{"--https-port", "off"}, [](auto& o) { return o.httpsOff && !o.httpsPort; }},
      {{"--bind", "::1"}, [](auto& o) { return o.bindAddress == "::1"; }},
      {{"--start-folder", "/srv/jobs"}, [](auto& o) { return o.startFolder == "/srv/jobs"; }},
      {{"--session-timeout", "1.5"},
       [&](auto& o) { return o.timings.idle == 1500ms && o.timings.firstEvent == defaults.timings.firstEvent; }},
      {{"--first-event-timeout", "2"},
       [&](auto& o) { return o.timings.firstEvent == 2s && o.timings.idle == defaults.timings.idle; }},
      {{"--close-grace", "3"}, [](auto& o) { return o.timings.closeGrace == 3s; }},
      {{"--max-sessions", "3"},
       [&](auto& o) {
         // The two session caps have similar names and would be easy to swap, so each row also
         // requires the other cap to keep its default.
         return o.timings.maxSessions == 3 && o.timings.maxPerAddress == defaults.timings.maxPerAddress;
       }},
      {{"--max-sessions-per-address", "4"},
       [&](auto& o) { return o.timings.maxPerAddress == 4 && o.timings.maxSessions == defaults.timings.maxSessions; }},
      {{"--max-unproven-sessions", "5"}, [](auto& o) { return o.timings.maxUnproven == 5; }},
      {{"--workers", "6"}, [&](auto& o) { return o.workers == 6 && o.databaseWorkers == defaults.databaseWorkers; }},
      {{"--database-workers", "7"}, [&](auto& o) { return o.databaseWorkers == 7 && o.workers == defaults.workers; }},
      {{"--database-queue", "0"}, [](auto& o) { return o.databaseQueue == 0; }},
      {{"--network-threads", "8"}, [](auto& o) { return o.network.networkThreads == 8; }},
      {{"--max-connections", "9"},
       [&](auto& o) {
         return o.network.maxConnections == 9 &&
                o.network.maxConnectionsPerAddress == defaults.network.maxConnectionsPerAddress;
       }},
      {{"--max-connections-per-address", "10"},
       [&](auto& o) {
         return o.network.maxConnectionsPerAddress == 10 && o.network.maxConnections == defaults.network.maxConnections;
       }},
      {{"--drain-timeout", "0"}, [](auto& o) { return o.network.drainTimeout == 0ms; }},
      {{"--drain-timeout", "30"}, [](auto& o) { return o.network.drainTimeout == 30s; }},
      {{"--instance-id", "web1"}, [](auto& o) { return o.instanceId == "web1"; }},
      {{"--base-path", "/jobs/"}, [](auto& o) { return o.network.basePath == "/jobs"; }},
      {{"--trusted-proxy", "10.0.0.5", "--trusted-proxy", "::1/128"},
       [](auto& o) {
         // This option adds up when repeated, keeping the order given, unlike --drain-timeout,
         // where 30 followed by 10 leaves 10.
         return o.network.trustedProxies == std::vector<std::string>{"10.0.0.5", "::1/128"};
       }},
      {{"--admin-port", "9100"}, [](auto& o) { return o.network.adminPort == 9100; }},
      {{"--admin-port", "9100", "--admin-port", "off"}, [](auto& o) { return !o.network.adminPort; }},
      {{"--admin-bind", "0.0.0.0"}, [](auto& o) { return o.network.adminBind == "0.0.0.0"; }},
      {{"--log-level", "warn"}, [](auto& o) { return o.logLevel == TLog::TLevel::Warning; }},
      {{"--log-level=error"}, [](auto& o) { return o.logLevel == TLog::TLevel::Error; }},
      {{"--version"}, [](auto& o) { return o.version && !o.help; }},
      {{"-h"}, [](auto& o) { return o.help && !o.version; }},
      // A later option wins, as the units' JOBIMAGES_OPTIONS rely on.
      {{"--drain-timeout", "30", "--drain-timeout", "10"}, [](auto& o) { return o.network.drainTimeout == 10s; }},
  };
  for (const TCase& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += arg + " ";
    // The rows have no names, so the joined arguments identify the one that failed.
    SCOPED_TRACE(args);
    EXPECT_TRUE(c.landed(TServerOptions::Parse(c.args)));
  }
}

TEST(ServerOptionsTest, AFlagTakesNoValueAndAnOptionNeedsOne) {
  // Each row pairs arguments with a piece of the message they must cause. The values are near
  // misses: a host name where an address is wanted, an address with three parts instead of four,
  // and 0 where the range starts at 1.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help=yes"}, "--help takes no value"},
      {{"--workers"}, "--workers needs a value"},
      {{"--bind", "localhost"}, "--bind: 'localhost' is not an IP address"},
      {{"--admin-bind", "10.0.0"}, "--admin-bind: '10.0.0' is not an IP address"},
      {{"--max-sessions", "0"}, "--max-sessions wants a whole number from 1"},
      {{"--log-level", "debug"}, "--log-level takes error, warn or info, not 'debug'"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    try {
      TServerOptions::Parse(args);
      // Reached only when Parse did not throw; without it, wrongly accepted arguments would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const EStartError& e) {
      // Looks for the text inside the message, so wording around it may change, but the option's
      // name and the complaint must stay.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(ServerOptionsTest, HelpListsEveryOptionWithTheDefaultTheParserUses) {
  // The two ports are handed to Usage by its caller, and the same numbers are looked for below as
  // defaults.
  const std::string usage = TServerOptions::Usage("jobimages", 8078, 8077);
  for (const TServerOption& row : TServerOption::All()) {
    // A row must start its own line, indented by two spaces, with its value's placeholder if it
    // has one. The closing space stops a longer name from standing in for a shorter one, as
    // --max-sessions-per-address would for --max-sessions.
    std::string lead = "\n  " + std::string(row.name) + (row.value.empty() ? "" : " " + std::string(row.value)) + " ";
    EXPECT_NE(usage.find(lead), std::string::npos) << row.name;
  }
  TServerOptions defaults;
  // The session cap is read from the defaults and follows them, while the other texts are written
  // out and must be changed here along with their defaults. Each is searched for in the whole help
  // text, not on a particular row.
  for (const std::string& shown : std::vector<std::string>{
           "(default 8078)", "(default 8077)", "(default " + std::to_string(defaults.timings.maxSessions) + ")",
           "(default 600)", "(default 0)", "(default off)", "(default 127.0.0.1)"}) {
    EXPECT_NE(usage.find(shown), std::string::npos) << shown;
  }
  std::istringstream lines(usage);
  // getline drops the newline, so the limit of 100 applies to the line's own bytes.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace
}  // namespace web
