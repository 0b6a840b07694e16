#include "app/TServerOptions.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <functional>
#include <map>

#include "rtl/EStartError.h"
#include "net/TTrustedProxies.h"

namespace web {

namespace {

// The longest time-out an option may ask for: a day.
constexpr double kMaxSeconds = 86400;
// Past this many workers the pool is a misconfiguration, not a tuning.
constexpr unsigned long kMaxWorkers = 1024;
// Past this many queued database events a stalled database holds too many users in wait.
constexpr unsigned long kMaxDatabaseQueue = 1000000;
// Past this many sessions a server runs out of memory or descriptors before the cap helps.
constexpr unsigned long kMaxSessionCap = 1000000;
// More network threads than this only adds contention, whatever the machine.
constexpr unsigned long kMaxNetworkThreads = 256;
// Past this many connections the descriptor limit, not the cap, is what binds.
constexpr unsigned long kMaxConnectionCap = 10000000;
// An instance name goes into every session id and a cookie: short, and plain characters.
constexpr std::size_t kMaxInstanceId = 32;

// "/prefix" or "/a/b": letters, digits and - . _ ~ between slashes, no dot segments, so
// that it can go into a URL, a cookie's Path and a script string as it is.
std::string ParseBasePath(const std::string& option, const std::string& text) {
  std::string path = text;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "";
  bool ok = path.size() > 1 && path.front() == '/' && path.find("//") == std::string::npos;
  for (char c : path) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-._~", c));
  for (std::size_t at = 0; ok && at != std::string::npos; at = path.find('/', at + 1)) {
    std::string_view segment = std::string_view(path).substr(at + 1, path.find('/', at + 1) - at - 1);
    ok = segment != "." && segment != "..";
  }
  if (!ok) throw EStartError(option + " wants a path like /jobs (letters, digits, - . _ ~), not '" + text + "'");
  return path;
}

std::string ParseInstanceId(const std::string& option, const std::string& text) {
  bool ok = !text.empty() && text.size() <= kMaxInstanceId;
  for (char c : text) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!ok) {
    throw EStartError(option + " wants 1 to " + std::to_string(kMaxInstanceId) +
                      " letters, digits, - or _, not '" + text + "'");
  }
  return text;
}

unsigned long ParseCount(const std::string& option, const std::string& text, unsigned long low,
                         unsigned long high) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw EStartError(option + " wants a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

std::chrono::milliseconds ParseSeconds(const std::string& option, const std::string& text, bool zero = false) {
  std::size_t used = 0;
  double seconds = -1;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;  // reported below with the option's name
  }
  if (used != text.size() || text.empty() || !(seconds > 0 || (zero && seconds == 0)) || seconds > kMaxSeconds) {
    throw EStartError(option + " wants a number of seconds " + (zero ? "from 0" : "above 0") + ", not '" + text + "'");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

using Setter = std::function<void(TServerOptions&, const std::string& option, const std::string& value)>;

const std::map<std::string, Setter, std::less<>>& Setters() {
  static const std::map<std::string, Setter, std::less<>> setters{
      {"--http-port", [](auto& o, auto& n, auto& v) { o.httpPort = ParseCount(n, v, 0, 65535); }},
      {"--https-port", [](auto& o, auto& n, auto& v) {
         o.httpsOff = v == "off";
         if (!o.httpsOff) o.httpsPort = ParseCount(n, v, 0, 65535);
       }},
      {"--bind", [](auto& o, auto&, auto& v) { o.bindAddress = v; }},
      {"--start-folder", [](auto& o, auto&, auto& v) { o.startFolder = v; }},
      {"--session-timeout", [](auto& o, auto& n, auto& v) { o.sessionTimeout = ParseSeconds(n, v); }},
      {"--first-event-timeout", [](auto& o, auto& n, auto& v) { o.firstEventTimeout = ParseSeconds(n, v); }},
      {"--close-grace", [](auto& o, auto& n, auto& v) { o.closeGrace = ParseSeconds(n, v); }},
      {"--max-sessions", [](auto& o, auto& n, auto& v) { o.maxSessions = ParseCount(n, v, 1, kMaxSessionCap); }},
      {"--max-sessions-per-address",
       [](auto& o, auto& n, auto& v) { o.maxPerAddress = ParseCount(n, v, 1, kMaxSessionCap); }},
      {"--max-unproven-sessions",
       [](auto& o, auto& n, auto& v) { o.maxUnproven = ParseCount(n, v, 1, kMaxSessionCap); }},
      {"--workers", [](auto& o, auto& n, auto& v) { o.workers = ParseCount(n, v, 1, kMaxWorkers); }},
      {"--network-threads",
       [](auto& o, auto& n, auto& v) { o.network.networkThreads = ParseCount(n, v, 1, kMaxNetworkThreads); }},
      {"--accept", [](auto& o, auto& n, auto& v) {
         if (v != "per-thread" && v != "handed-round") throw EStartError(n + " takes per-thread or handed-round, not '" + v + "'");
         o.network.acceptPerLoop = v == "per-thread";
       }},
      {"--max-connections",
       [](auto& o, auto& n, auto& v) { o.network.maxConnections = ParseCount(n, v, 1, kMaxConnectionCap); }},
      {"--max-connections-per-address",
       [](auto& o, auto& n, auto& v) { o.network.maxConnectionsPerAddress = ParseCount(n, v, 1, kMaxConnectionCap); }},
      {"--drain-timeout", [](auto& o, auto& n, auto& v) { o.network.drainTimeout = ParseSeconds(n, v, true); }},
      {"--instance-id", [](auto& o, auto& n, auto& v) { o.instanceId = ParseInstanceId(n, v); }},
      {"--base-path", [](auto& o, auto& n, auto& v) { o.network.basePath = ParseBasePath(n, v); }},
      {"--trusted-proxy", [](auto& o, auto&, auto& v) {
         TTrustedProxies check({v});  // throws EStartError naming the option
         o.network.trustedProxies.push_back(v);
       }},
      {"--admin-port", [](auto& o, auto& n, auto& v) {
         o.network.adminPort = v == "off" ? std::nullopt : std::optional<unsigned short>(ParseCount(n, v, 0, 65535));
       }},
      {"--admin-bind", [](auto& o, auto&, auto& v) { o.network.adminBind = v; }},
      {"--database-workers", [](auto& o, auto& n, auto& v) { o.databaseWorkers = ParseCount(n, v, 1, kMaxWorkers); }},
      {"--database-queue",
       [](auto& o, auto& n, auto& v) { o.databaseQueue = ParseCount(n, v, 0, kMaxDatabaseQueue); }},
  };
  return setters;
}

}  // namespace

TServerOptions TServerOptions::Parse(const std::vector<std::string>& args) {
  TServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    auto setter = Setters().find(name);
    if (setter == Setters().end()) throw EStartError("unknown option '" + arg + "' (try --help)");
    if (!value) {
      if (i + 1 == args.size()) throw EStartError(name + " needs a value");
      value = args[++i];
    }
    setter->second(options, name, *value);
  }
  return options;
}

std::string TServerOptions::Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort) {
  return "Usage: " + program + " [options]\n"
         "Serves the application over HTTP and HTTPS (TLS 1.2) until SIGINT or SIGTERM.\n"
         "The database target comes from the environment (JOBIMAGES_DB_*).\n\n"
         "  --http-port N            plain HTTP port (default " + std::to_string(httpPort) + "; 0 picks a free one)\n"
         "  --https-port N|off       HTTPS port (default " + std::to_string(httpsPort) + "; 0 picks a free one; off: HTTP only)\n"
         "  --bind ADDRESS           IPv4 or IPv6 address to listen on (default 0.0.0.0: every IPv4 interface)\n"
         "  --start-folder DIR       folder of cert.pex, key.pex, root.pex and temp (default: the program's folder)\n"
         "  --session-timeout S      end a session after S seconds without a request (default 600)\n"
         "  --first-event-timeout S  end a session whose page sends no event within S seconds (default 30)\n"
         "  --close-grace S          end a session S seconds after its window closed (default 5)\n"
         "  --max-sessions N         live sessions at most (a first event taken, the window open);\n"
         "                           past it pages are refused (default 20000)\n"
         "  --max-sessions-per-address N  live sessions from one client address (default 1000)\n"
         "  --max-unproven-sessions N     pages awaiting their first event; past it the oldest is\n"
         "                           dropped (default 50000)\n"
         "  --workers N              accepted for older scripts; events that touch no database run on\n"
         "                           the network threads\n"
         "  --database-workers N     handlers that may wait on the database at once (default 64)\n"
         "  --database-queue N       such handlers that may wait for a database worker; past workers and\n"
         "                           queue an event fails at once with \"Server busy\" (default 1024)\n"
         "  --network-threads N      threads that run connections, TLS and the events that touch no\n"
         "                           database (default: one per core)\n"
         "  --accept per-thread|handed-round  each network thread listens on the port itself, or one\n"
         "                           listener hands connections to them in turn (default per-thread)\n"
         "  --max-connections N      open connections at most; idle ones are shed first (default: half the\n"
         "                           file descriptors)\n"
         "  --max-connections-per-address N  open connections from one client address (default 256)\n"
         "  --drain-timeout S        on SIGTERM, refuse new pages and let live sessions go on for up to S\n"
         "                           seconds before stopping (default 0: stop at once)\n"
         "  --instance-id NAME       put NAME into every session id and a cookie, for a load balancer\n"
         "  --base-path /PREFIX      serve everything under /PREFIX (behind a proxy)\n"
         "  --trusted-proxy CIDR     believe X-Forwarded-For/Forwarded from these addresses (repeatable)\n"
         "  --admin-port N           serve /healthz, /readyz and /metrics on port N, and /metrics only there\n"
         "                           (default off: all three on the public ports)\n"
         "  --admin-bind ADDRESS     address of the admin port (default 127.0.0.1)\n"
         "  --help                   this text\n";
}

}  // namespace web
