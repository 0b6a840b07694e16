/*
 * Turns the command line into a TLoadOptions, with defaults for whatever is not given. Parse walks
 * the arguments from left to right: bare switches set a flag directly, and the rest are looked up
 * in the table from Setters, whose entry converts the next argument with Number, Count or OnOff
 * and stores it. A bad option or value surfaces as std::invalid_argument with the option's name in
 * the text. Values that depend on each other are checked after the last argument, and the network,
 * the walk file and the accounts are not touched here.
 */
#include "TLoadOptions.h"

#include <functional>
#include <map>
#include <stdexcept>

namespace bench {

namespace {

// Reads a number of zero or more that fills the whole text. std::stod stops at the first character
// it can't use and reports how many it took, so "10x" gives used = 2 against a size of 3 and is
// refused. Fractions and exponents such as "0.5" and "1e3" pass.
double Number(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  // Starts below zero to catch an empty text: std::stod throws, used and text.size() are then both
  // 0, and the negative value alone leads to the error below.
  double value = -1;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // std::stod's own exceptions don't say which option was wrong, so they end here and the check
    // below throws one that does.
    used = 0;  // reported below with the option's name
  }
  if (used != text.size() || value < 0) throw std::invalid_argument(option + " wants a number, not '" + text + "'");
  return value;
}

// Goes through Number, then compares the value with its whole part: "2.5" becomes 2, differs from
// 2.5 and is refused, while "1e3" is accepted as 1000.
unsigned Count(const std::string& option, const std::string& text) {
  double value = Number(option, text);
  if (value != static_cast<unsigned>(value)) throw std::invalid_argument(option + " wants a whole number");
  return static_cast<unsigned>(value);
}

// The match is exact, so "On", "yes" or "1" are errors rather than a silent off.
bool OnOff(const std::string& option, const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw std::invalid_argument(option + " wants on or off, not '" + text + "'");
}

using Setter = std::function<void(TLoadOptions&, const std::string&, const std::string&)>;

// The options that take a value, by name. Each setter receives the options, the option's name for
// use in an error, and the text to convert. The table is built on the first call and then shared;
// a new option with a value needs an entry here, while a bare switch belongs in Parse.
const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> setters{
      {"--host", [](auto& o, auto&, auto& v) { o.host = v; }},
      {"--http-port", [](auto& o, auto& n, auto& v) { o.httpPort = Count(n, v); }},
      {"--https-port", [](auto& o, auto& n, auto& v) { o.httpsPort = Count(n, v); }},
      {"--source", [](auto& o, auto&, auto& v) { o.source = v; }},
      {"--sources", [](auto& o, auto& n, auto& v) { o.sources = Count(n, v); }},
      {"--browsers", [](auto& o, auto& n, auto& v) { o.browsers = Count(n, v); }},
      {"--threads", [](auto& o, auto& n, auto& v) { o.threads = Count(n, v); }},
      {"--rounds", [](auto& o, auto& n, auto& v) { o.rounds = Count(n, v); }},
      {"--duration", [](auto& o, auto& n, auto& v) { o.duration = Number(n, v); }},
      {"--churn", [](auto& o, auto& n, auto& v) { o.churn = OnOff(n, v); }},
      {"--idle", [](auto& o, auto& n, auto& v) { o.idle = Count(n, v); }},
      {"--anonymous", [](auto& o, auto& n, auto& v) { o.anonymous = Count(n, v); }},
      {"--logged-in", [](auto& o, auto& n, auto& v) { o.loggedIn = Count(n, v); }},
      {"--end-background", [](auto& o, auto& n, auto& v) { o.endBackground = OnOff(n, v); }},
      {"--settle", [](auto& o, auto& n, auto& v) { o.settle = Number(n, v); }},
      {"--server-pid", [](auto& o, auto& n, auto& v) { o.serverPid = static_cast<int>(Count(n, v)); }},
      {"--timeout", [](auto& o, auto& n, auto& v) { o.timeout = Number(n, v); }},
      {"--asset", [](auto& o, auto&, auto& v) { o.asset = v; }},
      {"--walk", [](auto& o, auto&, auto& v) { o.walk = v; }},
      {"--accounts", [](auto& o, auto& n, auto& v) { o.accounts = Count(n, v); }},
      {"--user", [](auto& o, auto&, auto& v) { o.account.user = v; }},
      {"--password", [](auto& o, auto&, auto& v) { o.account.password = v; }},
      {"--job", [](auto& o, auto&, auto& v) { o.account.job = v; }},
      {"--name", [](auto& o, auto&, auto& v) { o.account.name = v; }},
      {"--customer", [](auto& o, auto&, auto& v) { o.account.customer = v; }},
  };
  return setters;
}

}  // namespace

// A repeated option is no error: the later one wins, so in "--http --https" TLS ends up on. --help
// just sets its flag and parsing goes on, so a bad option after it still throws.
TLoadOptions TLoadOptions::Parse(const std::vector<std::string>& args) {
  TLoadOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") o.help = true;
    else if (arg == "--http") o.tls = false;
    else if (arg == "--https") o.tls = true;
    else if (arg == "--new-connection") o.newConnection = true;
    else if (arg == "--keep-going") o.keepGoing = true;
    else if (auto setter = Setters().find(arg); setter != Setters().end()) {
      if (i + 1 == args.size()) throw std::invalid_argument(arg + " needs a value");
      // Steps i past the value, so that the loop doesn't take it for an option: with "--rounds 5"
      // at 0 and 1, i becomes 1 here and the loop goes on at 2. The check above keeps this index
      // inside args.
      setter->second(o, arg, args[++i]);
    } else {
      throw std::invalid_argument("unknown option '" + arg + "' (try --help)");
    }
  }
  // Checked after the loop so that the final value counts: "--browsers 0 --browsers 5" passes.
  // Zero browsers would leave the load phase with nothing to run.
  if (o.browsers == 0) throw std::invalid_argument("--browsers wants at least 1");
  if (o.sources == 0) throw std::invalid_argument("--sources wants at least 1");
  return o;
}

// The option names and defaults in this text are written by hand, so a change to Setters, to the
// switches in Parse or to a default in TLoadOptions must be repeated here.
std::string TLoadOptions::Usage() {
  return "Usage: jobimages-load [options]\n"
         "Many browsers walk the whole page at once (page, show, log in, job, customer, camera),\n"
         "checking every answer; the first unexpected answer is printed and the exit status is 1.\n\n"
         "  --http | --https          plain HTTP (default) or TLS 1.2\n"
         "  --host ADDRESS            server address (default 127.0.0.1)\n"
         "  --http-port N, --https-port N   its ports (default 8078, 8077)\n"
         "  --source ADDRESS          connect from this local address (e.g. 127.0.0.2)\n"
         "  --sources N               spread the connections over N addresses from --source (default\n"
         "                            127.0.0.1) upward, so caps per client address see N clients\n"
         "  --browsers N              browsers walking at once (default 50)\n"
         "  --rounds N | --duration S walks per browser (default 10), or walk for S seconds\n"
         "  --churn on|off            on: each walk is a new page whose session ends with the close\n"
         "                            notice; off: each browser keeps its session and walks again\n"
         "  --idle K                  K pages loaded and left (no event) before the walks\n"
         "  --anonymous K             K pages shown (their first event taken, nobody logged in)\n"
         "  --logged-in K             K sessions logged in and left before the walks\n"
         "  --end-background on|off   close the background sessions after the walks (default on)\n"
         "  --settle S                after the walks, wait S seconds and read the memory again\n"
         "  --server-pid PID          report this process's CPU and resident memory\n"
         "  --threads N               client threads (default: half the cores, 1 to 8)\n"
         "  --timeout S               longest wait for one answer (default 60)\n"
         "  --keep-going              count a failed walk (exit status 1 still) and load a fresh page,\n"
         "                            as a user would, instead of stopping at the first\n"
         "  --asset PATH              fetch PATH again and again instead of walking\n"
         "  --new-connection          with --asset: a new connection (TLS handshake) per request\n"
         "  --walk FILE               the walk's description (default: the source tree's\n"
         "                            tests/fixtures/walk.json)\n"
         "  --user, --password, --job, --name, --customer   the account and what the database\n"
         "                            answers for it (default: the walk's demo account)\n"
         "  --accounts N              log in as the crowd's accounts 1 to N in turn (crowdK@example.com,\n"
         "                            seeded by the bench scripts), each with the job and customer above\n";
}

}  // namespace bench
