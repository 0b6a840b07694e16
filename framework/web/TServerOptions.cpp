/*
 * Turns the program's arguments into a TServerOptions, or throws EStartError with a message naming
 * what was wrong. Parse walks the arguments once and looks each name up in the table from
 * Setters(); the entry it finds converts the text and stores it in its own field. Numeric entries
 * go through ParseCount or ParseSeconds, which check the range before anything is stored. Usage
 * writes its text apart from that table, so a new option has to be added in both places.
 */
#include "TServerOptions.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "EStartError.h"

namespace web {

namespace {

// The longest time-out an option may ask for: a day.
constexpr double kMaxSeconds = 86400;
// Past this many workers the pool is a misconfiguration, not a tuning.
constexpr unsigned long kMaxWorkers = 1024;
// Past this many sessions a server runs out of memory or descriptors before the cap helps.
constexpr unsigned long kMaxSessionCap = 1000000;

// Both limits are included. from_chars takes no sign or leading blank for an unsigned type and
// reports overflow through ec. It stops at the first character that doesn't fit, so end is
// compared with the end of the text: "80a" stops after 80 and is refused. A caller storing into a
// narrower type must pass a high that fits it, as the ports do with 65535.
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

// Fractions are allowed and rounded to whole milliseconds: "1.5" gives 1500.
std::chrono::milliseconds ParseSeconds(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double seconds = -1;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;  // reported below with the option's name
  }
  // stod is content with a leading number, so used must cover the whole text: "5s" uses one of two
  // characters and is refused. The form !(seconds > 0) also refuses "nan", for which every
  // ordering comparison is false; "inf" fails the upper limit.
  if (used != text.size() || text.empty() || !(seconds > 0) || seconds > kMaxSeconds) {
    throw EStartError(option + " wants a number of seconds above 0, not '" + text + "'");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

using Setter = std::function<void(TServerOptions&, const std::string& option, const std::string& value)>;

const std::map<std::string, Setter, std::less<>>& Setters() {
  // Built on the first call and shared by later ones. Each entry gets the option's name as well,
  // so that the parse helpers can put it in their error message.
  static const std::map<std::string, Setter, std::less<>> setters{
      {"--http-port", [](auto& o, auto& n, auto& v) { o.httpPort = ParseCount(n, v, 0, 65535); }},
      {"--https-port", [](auto& o, auto& n, auto& v) { o.httpsPort = ParseCount(n, v, 0, 65535); }},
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
      {"--database-workers", [](auto& o, auto& n, auto& v) { o.databaseWorkers = ParseCount(n, v, 1, kMaxWorkers); }},
  };
  return setters;
}

}  // namespace

TServerOptions TServerOptions::Parse(const std::vector<std::string>& args) {
  TServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Doesn't end the parsing: a bad option after --help still throws.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Both "--http-port=8080" and "--http-port 8080" work. Only the first '=' splits, so a value
    // may contain more of them, and "--bind=" gives an empty value, not a missing one.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    auto setter = Setters().find(name);
    if (setter == Setters().end()) throw EStartError("unknown option '" + arg + "' (try --help)");
    if (!value) {
      if (i + 1 == args.size()) throw EStartError(name + " needs a value");
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // dashes; the increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // An option given twice is simply set twice, so the last one wins.
    setter->second(options, name, *value);
  }
  return options;
}

// Only the program name and the two ports are filled in; the other defaults are fixed text.
std::string TServerOptions::Usage(const std::string& program, unsigned short httpPort, unsigned short httpsPort) {
  return "Usage: " + program + " [options]\n"
         "Serves the application over HTTP and HTTPS (TLS 1.2) until SIGINT or SIGTERM.\n"
         "The database target comes from the environment (JOBIMAGES_DB_*).\n\n"
         "  --http-port N            plain HTTP port (default " + std::to_string(httpPort) + "; 0 picks a free one)\n"
         "  --https-port N           HTTPS port (default " + std::to_string(httpsPort) + "; 0 picks a free one)\n"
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
         "  --workers N              threads for handlers that touch no database (default: the cores)\n"
         "  --database-workers N     handlers that may wait on the database at once; past it such an\n"
         "                           event fails at once with \"Server busy\" (default 32)\n"
         "  --help                   this text\n";
}

}  // namespace web
