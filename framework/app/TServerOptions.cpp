/*
 * Turns command-line arguments into a TServerOptions and writes the help text, both driven by one
 * table of option rows. A row pairs the option's name, value placeholder and help text with a
 * setter that checks and stores the value, and a function that gives the default to show. Builder
 * templates make most rows from a path of member pointers, and the rest are written out in place.
 * Parse finds the row for an argument and calls its setter, which refuses a bad value with an
 * EStartError naming the option. Usage walks the same table over default options, so a new row
 * reaches both.
 */
#include "app/TServerOptions.h"

#include <algorithm>
#include <array>
#include <utility>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "net/TTrustedProxies.h"
#include "rtl/EStartError.h"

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
// --help: where an option's help text starts, and the width it is wrapped to.
constexpr std::size_t kHelpColumn = 27;
constexpr std::size_t kHelpWidth = 100;

// "/prefix" or "/a/b": letters, digits and - . _ ~ between slashes, no dot segments, so
// that it can go into a URL, a cookie's Path and a script string as it is.
std::string ParseBasePath(const std::string& option, const std::string& text) {
  // Trailing slashes go first, so "/jobs/" and "/jobs" give the same prefix, while a text of
  // slashes alone shrinks to "/".
  std::string path = text;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root is stored as an empty prefix, so a non-empty result always starts with a slash and
  // never ends with one.
  if (path == "/") return "";
  bool ok = path.size() > 1 && path.front() == '/' && path.find("//") == std::string::npos;
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 127 can be.
  for (char c : path) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-._~", c));
  // Each turn stands on a slash and checks the segment after it. For "/a/.." the slash at 0 gives
  // "a" and the one at 2 gives "..", which is refused. Testing ok first keeps substr from being
  // reached with an empty path, where position 1 would throw.
  for (std::size_t at = 0; ok && at != std::string::npos; at = path.find('/', at + 1)) {
    // For the last segment the inner find returns npos; the count is then huge and substr cuts it
    // at the end of the path.
    std::string_view segment = std::string_view(path).substr(at + 1, path.find('/', at + 1) - at - 1);
    ok = segment != "." && segment != "..";
  }
  // The message quotes the text as typed, not the shortened path.
  if (!ok) throw EStartError(option + " wants a path like /jobs (letters, digits, - . _ ~), not '" + text + "'");
  return path;
}

std::string ParseInstanceId(const std::string& option, const std::string& text) {
  // Both ends of the length are checked here, as the character loop below would accept an empty
  // name.
  bool ok = !text.empty() && text.size() <= kMaxInstanceId;
  for (char c : text) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!ok) {
    throw EStartError(option + " wants 1 to " + std::to_string(kMaxInstanceId) + " letters, digits, - or _, not '" +
                      text + "'");
  }
  return text;
}

// Reads a whole decimal number within low and high, both included. Callers narrow the result to
// the field's type, so high must fit that type.
unsigned long ParseCount(const std::string& option, const std::string& text, unsigned long low, unsigned long high) {
  unsigned long value = 0;
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 5", "+5" and "-1" all
  // fail instead of being read or wrapped round.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty or overflowing text sets ec, and "12x" stops before the end, so a partly read number
  // is never accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw EStartError(option + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", not '" + text + "'");
  }
  return value;
}

// Reads seconds, fractions allowed, into milliseconds. With zero set, 0 is a valid answer too, for
// options where it has a meaning of its own, such as stopping at once.
std::chrono::milliseconds ParseSeconds(const std::string& option, const std::string& text, bool zero = false) {
  std::size_t used = 0;
  // A start value of -1 fails the range test even when zero is allowed, so a text that stod throws
  // on is refused.
  double seconds = -1;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;  // reported below with the option's name
  }
  // The range test is written as a negated "greater than" because stod also reads "nan", for which
  // every comparison is false; this form refuses it. "inf" falls to the upper limit, and "5s" to
  // the length test.
  if (used != text.size() || text.empty() || !(seconds > 0 || (zero && seconds == 0)) || seconds > kMaxSeconds) {
    throw EStartError(option + " wants a number of seconds " + (zero ? "from 0" : "above 0") + ", not '" + text + "'");
  }
  // 1.5 becomes 1500 ms. Rounding keeps a product that lands just under a whole number from losing
  // a millisecond.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The log levels as --log-level names them, from the fewest lines to the most.
constexpr std::array<std::pair<std::string_view, TLog::TLevel>, 3> kLogLevels{{
    {"error", TLog::TLevel::Error}, {"warn", TLog::TLevel::Warning}, {"info", TLog::TLevel::Info}}};

// The reverse of ParseLogLevel over the same table, used to show the default; a level that is not
// in the table reads as "info".
std::string LevelName(TLog::TLevel level) {
  for (const auto& [name, value] : kLogLevels) {
    if (value == level) return std::string(name);
  }
  return "info";
}

// Names match exactly, case included, so "Error" is refused.
TLog::TLevel ParseLogLevel(const std::string& option, const std::string& text) {
  for (const auto& [name, value] : kLogLevels) {
    if (name == text) return value;
  }
  throw EStartError(option + " takes error, warn or info, not '" + text + "'");
}

// Only checks that the text is a literal address and hands it back as typed; a host name is
// refused, since nothing is looked up here.
std::string ParseAddress(const std::string& option, const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  if (ec) throw EStartError(option + ": '" + text + "' is not an IP address");
  return text;
}

// The field a row lands in, reached from the options through a path of members:
// At<&TServerOptions::timings, &TSessionTimings::idle>(o) is o.timings.idle.
template <auto... Path>
auto& At(TServerOptions& o) {
  // The fold applies the member pointers from left to right, each to the result of the one before.
  // The auto& return type makes the result the field itself, so a setter can assign through it.
  return (o .* ... .* Path);
}
template <auto... Path>
const auto& Read(const TServerOptions& o) {
  return (o .* ... .* Path);
}

std::string Text(unsigned long value) { return std::to_string(value); }
// Shows milliseconds as the seconds a user would type: %g drops trailing zeros, so 600000 reads
// "600" and 1500 reads "1.5".
std::string Text(const std::chrono::milliseconds& value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value.count()) / 1000);
  return text;
}
// A port that is not set reads "off", the word the options with an N|off value accept.
std::string Text(const std::optional<unsigned short>& port) { return port ? std::to_string(*port) : "off"; }
std::string Text(const std::string& text) { return text; }
// An unset text becomes empty, and Usage leaves the default clause out for an empty text.
std::string Text(const std::optional<std::string>& text) { return Text(text.value_or("")); }

// The returned function keeps only a view of the text, so the text must outlive the table; the
// rows pass string literals.
std::function<std::string(const TServerOptions&)> Fixed(std::string_view text) {
  return [text](const TServerOptions&) { return std::string(text); };
}

// The default shown for a row: fixed text when given, else the field's value in the defaults.
template <auto... Path>
std::function<std::string(const TServerOptions&)> Shown(std::string_view fixed) {
  if (!fixed.empty()) return Fixed(fixed);
  // The field is read when the help is written, not when the table is built, so it shows what
  // Usage put into its defaults.
  return [](const TServerOptions& o) { return Text(Read<Path...>(o)); };
}

template <auto... Path>
TServerOption Count(std::string_view name, unsigned long low, unsigned long high, std::string_view help,
                    std::string_view shown = {}) {
  return {name, "N", help,
          [low, high](TServerOptions& o, const std::string& n, const std::string& v) {
            // The target type is taken from the field, so one builder serves counts of different
            // widths. The cast does not check, which leaves the row's upper bound as the only
            // guard against a cut-off value.
            At<Path...>(o) =
                static_cast<std::remove_reference_t<decltype(At<Path...>(o))>>(ParseCount(n, v, low, high));
          },
          Shown<Path...>(shown)};
}

template <auto... Path>
TServerOption Seconds(std::string_view name, bool zero, std::string_view help) {
  return {name, "S", help,
          [zero](TServerOptions& o, const std::string& n, const std::string& v) {
            At<Path...>(o) = ParseSeconds(n, v, zero);
          },
          Shown<Path...>({})};
}

// A text option checked by parse(option, value) before it lands.
template <auto... Path>
TServerOption Checked(std::string_view name, std::string_view value,
                      std::string (*parse)(const std::string&, const std::string&), std::string_view help,
                      std::string_view shown = {}) {
  // What parse returns is stored, not the typed text, which is how "/jobs/" lands as "/jobs". A
  // throw from parse leaves the field as it was.
  return {name, value, help,
          [parse](TServerOptions& o, const std::string& n, const std::string& v) { At<Path...>(o) = parse(n, v); },
          Shown<Path...>(shown)};
}

template <auto... Path>
TServerOption Flag(std::string_view name, std::string_view help) {
  // The empty placeholder is what tells Parse that the option takes no value. The setter only
  // records the flag, so the arguments after --help are still parsed and can still fail.
  return {name, "", help, [](TServerOptions& o, const std::string&, const std::string&) { At<Path...>(o) = true; },
          [](const TServerOptions&) { return std::string(); }};
}

TServerOption Port(std::string_view name, std::optional<unsigned short> TServerOptions::*port, std::string_view help) {
  return {name, "N", help,
          [port](TServerOptions& o, const std::string& n, const std::string& v) {
            // The bound of 65535 is the largest unsigned short, so the cast loses nothing.
            o.*port = static_cast<unsigned short>(ParseCount(n, v, 0, 65535));
          },
          [port](const TServerOptions& o) { return Text(o.*port); }};
}

using O = TServerOptions;
using N = TNetworkSettings;
using T = TSessionTimings;

// The order of the rows is the order of the help text. Parse looks names up from the top, so a
// second row with the same name would never be reached.
std::vector<TServerOption> MakeTable() {
  return {
      Port("--http-port", &O::httpPort, "plain HTTP port; 0 picks a free one"),
      {"--https-port", "N|off", "HTTPS port; 0 picks a free one; off: HTTP only",
       [](O& o, auto& n, auto& v) {
         // Set on every use, so the last one wins: "off" followed by 8443 turns HTTPS back on at
         // that port.
         o.httpsOff = v == "off";
         if (!o.httpsOff) o.httpsPort = static_cast<unsigned short>(ParseCount(n, v, 0, 65535));
       },
       [](const O& o) { return Text(o.httpsPort); }},
      Checked<&O::bindAddress>("--bind", "ADDRESS", ParseAddress, "IPv4 or IPv6 address to listen on",
                               "0.0.0.0, every IPv4 interface"),
      {"--start-folder", "DIR", "folder of cert.pex, key.pex, root.pex and temp",
       [](O& o, auto&, auto& v) { o.startFolder = v; }, Fixed("the program's folder")},
      {"--seal-key", "FILE",
       "key file (mode 0600, lines of 64 hex digits, the first seals) that seals device proofs and resumable "
       "pages; give every instance behind one balancer the same file",
       [](O& o, auto&, auto& v) { o.sealKey = v; },
       Fixed("START-FOLDER/seal.key, else one made at start")},
      Seconds<&O::timings, &T::idle>("--session-timeout", false, "end a session after S seconds without a request"),
      Seconds<&O::timings, &T::firstEvent>("--first-event-timeout", false,
                                           "end a session whose page sends no event within S seconds"),
      Seconds<&O::timings, &T::closeGrace>("--close-grace", false, "end a session S seconds after its window closed"),
      Count<&O::timings, &T::maxSessions>("--max-sessions", 1, kMaxSessionCap,
                                          "sessions at most (a first event taken, until they end); at it a "
                                          "newcomer ends a closed-window or anonymous one, and is refused only when "
                                          "logged-in sessions fill it"),
      Count<&O::timings, &T::maxPerAddress>("--max-sessions-per-address", 1, kMaxSessionCap,
                                            "sessions from one client address, made room for as above; behind a proxy, list it "
                                            "with --trusted-proxy or every user is its address"),
      Count<&O::timings, &T::maxUnproven>("--max-unproven-sessions", 1, kMaxSessionCap,
                                          "pages awaiting their first event; past it the oldest is dropped"),
      Count<&O::workers>("--workers", 1, kMaxWorkers,
                         "accepted for older scripts; events that touch no database run on the network threads",
                         "one per core"),
      Count<&O::databaseWorkers>("--database-workers", 1, kMaxWorkers,
                                 "handlers that may wait on the database at once"),
      Count<&O::databaseQueue>("--database-queue", 0, kMaxDatabaseQueue,
                               "such handlers that may wait for a database worker; past workers and queue an "
                               "event fails at once with \"Server busy\""),
      Count<&O::network, &N::networkThreads>("--network-threads", 1, kMaxNetworkThreads,
                                             "threads that run connections, TLS and the events that touch no "
                                             "database", "one per core"),
      {"--accept", "per-thread|handed-round",
       "each network thread listens on the port itself, or one listener hands connections to them in turn",
       [](O& o, auto& n, auto& v) {
         if (v != "per-thread" && v != "handed-round") {
           throw EStartError(n + " takes per-thread or handed-round, not '" + v + "'");
         }
         o.network.acceptPerLoop = v == "per-thread";
       },
       [](const O& o) { return std::string(o.network.acceptPerLoop ? "per-thread" : "handed-round"); }},
      Count<&O::network, &N::maxConnections>("--max-connections", 1, kMaxConnectionCap,
                                             "open connections at most; idle ones are shed first",
                                             "half the file descriptors"),
      Count<&O::network, &N::maxConnectionsPerAddress>("--max-connections-per-address", 1, kMaxConnectionCap,
                                                       "open connections from one client address"),
      Seconds<&O::network, &N::drainTimeout>("--drain-timeout", true,
                                             "on SIGTERM, refuse new pages and let live sessions go on for up to S "
                                             "seconds before stopping; 0: stop at once"),
      Checked<&O::instanceId>("--instance-id", "NAME", ParseInstanceId,
                              "put NAME into every session id and a cookie, for a load balancer"),
      Checked<&O::network, &N::basePath>("--base-path", "/PREFIX", ParseBasePath,
                                         "serve everything under /PREFIX (behind a proxy)"),
      {"--trusted-proxy", "CIDR", "believe X-Forwarded-For/Forwarded from these addresses (repeatable)",
       [](O& o, auto&, auto& v) {
         TTrustedProxies check({v});  // throws EStartError naming the option
         // Appends where other setters overwrite, so each repeat adds a range; the check before it
         // keeps a bad one out of the list.
         o.network.trustedProxies.push_back(v);
       },
       Fixed("")},
      {"--admin-port", "N|off", "serve /healthz, /readyz and /metrics on port N, and /metrics only there",
       [](O& o, auto& n, auto& v) {
         // Both branches assign, so a later "off" clears a port given earlier.
         o.network.adminPort = v == "off" ? std::nullopt : std::optional<unsigned short>(ParseCount(n, v, 0, 65535));
       },
       [](const O& o) { return Text(o.network.adminPort); }},
      Checked<&O::network, &N::adminBind>("--admin-bind", "ADDRESS", ParseAddress, "address of the admin port"),
      {"--ready-needs-database", "on|off",
       "fail /readyz while the database cannot be reached (off: /readyz only says so, as a shared database down "
       "would fail every instance)",
       [](O& o, auto& n, auto& v) {
         if (v != "on" && v != "off") throw EStartError(n + " wants on or off, not '" + v + "'");
         o.readyNeedsDatabase = v == "on";
       },
       [](const O& o) { return std::string(o.readyNeedsDatabase ? "on" : "off"); }},
      {"--log-level", "error|warn|info",
       "what the log writes: errors only; warnings too, with the sessions started and ended summed up once a "
       "minute; or also a line for each session started and ended and the start-up lines",
       [](O& o, auto& n, auto& v) { o.logLevel = ParseLogLevel(n, v); },
       [](const O& o) { return LevelName(o.logLevel); }},
      Flag<&O::version>("--version", "print the version and exit"),
      Flag<&O::help>("--help", "this text"),
  };
}

// Words wrapped to the help width; the default clause is never split.
void Wrap(std::string& out, std::string_view text, std::size_t column, std::size_t at) {
  // Expects out to end at column at already, and keeps at equal to the current line's length as
  // words are added.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    // The 1 is the space before the word: at column 94 a five-letter word ends exactly at 100 and
    // stays, at 95 it moves down. A word too long for any line is not cut but runs past the width.
    if (at + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(column, ' ');
      at = column;
    } else if (start > 0) {
      // The first word gets no space, because the caller has already padded up to it.
      out += ' ';
      ++at;
    }
    for (char c : word) out += c == '\x1f' ? ' ' : c;
    at += word.size();
    start = end + 1;
  }
}

}  // namespace

const std::vector<TServerOption>& TServerOption::All() {
  // Built on the first call and kept until the program ends, so the reference stays valid and
  // Parse can hold iterators into it.
  static const std::vector<TServerOption> table = MakeTable();
  return table;
}

// Starts from the defaults and applies the arguments in order, so a repeated option normally keeps
// its last value. The first mistake throws, and no half-filled options are returned.
TServerOptions TServerOptions::Parse(const std::vector<std::string>& args) {
  TServerOptions options;
  const auto& table = TServerOption::All();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg == "-h" ? "--help" : arg;
    std::optional<std::string> value;
    // Splits at the first equals sign only, so a value may contain more of them.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Names must match in full; abbreviations and stray words end up as unknown options.
    auto row = std::find_if(table.begin(), table.end(), [&](const TServerOption& o) { return o.name == name; });
    if (row == table.end()) throw EStartError("unknown option '" + arg + "' (try --help)");
    if (row->value.empty()) {
      // Even "--help=" is refused, since an empty value still counts as given.
      if (value) throw EStartError(name + " takes no value");
      value = "";
    } else if (!value) {
      if (i + 1 == args.size()) throw EStartError(name + " needs a value");
      // Takes the next argument whatever it looks like and steps over it: in "--bind --help" the
      // address parser gets "--help" and refuses it.
      value = args[++i];
    }
    row->set(options, name, *value);
  }
  return options;
}

std::string TServerOptions::Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort) {
  TServerOptions defaults;
  // The caller's ports replace the built-in ones, so the help shows the defaults that apply to
  // this program.
  defaults.httpPort = httpPort;
  defaults.httpsPort = httpsPort;
  std::string out = "Usage: " + program +
                    " [options]\n"
                    "Serves the application over HTTP and HTTPS (TLS 1.2) until SIGINT or SIGTERM.\n"
                    "The database target comes from the environment (JOBIMAGES_DB_*).\n\n";
  for (const TServerOption& row : TServerOption::All()) {
    std::string lead = "  " + std::string(row.name) + (row.value.empty() ? "" : " " + std::string(row.value));
    // Pads to the help column, or leaves two spaces when the option is too long. "  --bind
    // ADDRESS" has 16 characters and gets 11 spaces; "  --max-unproven-sessions N" has 27 and gets
    // 2.
    out += lead + std::string(lead.size() + 2 > kHelpColumn ? 2 : kHelpColumn - lead.size(), ' ');
    // Must agree with the padding above, or the first line would wrap at the wrong width: 27 for
    // the short option, 29 for the long one.
    std::size_t at = std::max(lead.size() + 2, kHelpColumn);
    std::string help(row.help);
    // The clause is one unbreakable word for the wrap ('\x1f' stands for its spaces).
    if (std::string shown = row.shown(defaults); !shown.empty()) {
      // A value reads "(default 600)", a phrase "(default: one per core)".
      std::string clause = "(default" + std::string(shown.find(' ') == std::string::npos ? " " : ": ") + shown + ")";
      // Done before the clause joins the help text, so the space put between them stays a place
      // where the line may break.
      std::replace(clause.begin(), clause.end(), ' ', '\x1f');
      help += " " + clause;
    }
    Wrap(out, help, kHelpColumn, at);
    out += "\n";
  }
  return out;
}

}  // namespace web
