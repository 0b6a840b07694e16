/*
 * Turns named variables into checked connection settings, throwing rtl::Exception at the first
 * value it cannot accept. A set SQLite path decides the branch: it is checked and returned at
 * once, with the server fields left at their defaults. Otherwise the server fields are read first,
 * because the driver is chosen from the filled settings; that driver then checks the values, the
 * link settings are read, and the driver checks the link as a whole. The describing methods work
 * from the stored fields alone and take a non-empty sqlitePath as the mark of an embedded
 * database.
 */
#include "data/TConnectionSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <utility>

#include "rtl/SysUtils.h"
#include "data/TOdbcDriver.h"

namespace data {
namespace {

constexpr int kMaxPort = 65535;

// The unsigned char parameter matters: a plain char above 127 could reach std::tolower as a
// negative value, which is undefined.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Set and not empty: an empty variable counts as not set.
std::optional<std::string> Value(const TConnectionSettings::Lookup& lookup, const std::string& name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string Required(const TConnectionSettings::Lookup& lookup, const std::string& name) {
  auto value = Value(lookup, name);
  if (!value) throw rtl::Exception(name + " is not set");
  return *value;
}

int PortFrom(const std::string& text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end test refuses trailing text: "1433x" parses as 1433 but stops at the x. "70000" fits an
  // int and fails on the range instead.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > kMaxPort) {
    throw rtl::Exception("JOBIMAGES_DB_PORT is not a port number (1-65535): '" + text + "'");
  }
  return port;
}

std::string PasswordFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw rtl::Exception("JOBIMAGES_DB_PASSWORD_FILE cannot be read: " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Editors end a file with a line break; it is not part of the password.
  if (text.ends_with("\r\n")) {
    // CRLF is tested first; the '\n' branch alone would leave the '\r' in the password. One break
    // goes at most, so "abc\n\n" gives "abc\n", and spaces are kept.
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  // Tested after the trim, so a file holding just a line break is refused too.
  if (text.empty()) throw rtl::Exception("JOBIMAGES_DB_PASSWORD_FILE is empty: " + path);
  return text;
}

// Exactly one source must be given. Since empty counts as not set, an empty JOBIMAGES_DB_PASSWORD
// beside a password file is no conflict.
std::string Password(const TConnectionSettings::Lookup& lookup) {
  auto direct = Value(lookup, "JOBIMAGES_DB_PASSWORD");
  auto file = Value(lookup, "JOBIMAGES_DB_PASSWORD_FILE");
  if (direct && file) {
    throw rtl::Exception("JOBIMAGES_DB_PASSWORD and JOBIMAGES_DB_PASSWORD_FILE are both set; set one");
  }
  if (file) return PasswordFromFile(*file);
  if (!direct) throw rtl::Exception("JOBIMAGES_DB_PASSWORD (or JOBIMAGES_DB_PASSWORD_FILE) is not set");
  return *direct;
}

constexpr int kMaxQueryTimeoutSeconds = 3600;  // an hour: past that a statement is stuck, not slow

// The value of a setting that takes one of a few words, any case.
template <typename T>
T OneOf(const std::string& name, const std::string& value, std::initializer_list<std::pair<const char*, T>> allowed) {
  // Only the value is lowered, so the words in the table must be lower case already: "YES" matches
  // "yes". The list is complete by the time the loop ends without a match, and the message quotes
  // the value as it was written.
  const std::string lowered = Lower(value);
  std::string list;
  for (const auto& [word, meant] : allowed) {
    if (lowered == word) return meant;
    list += (list.empty() ? "" : ", ") + std::string(word);
  }
  throw rtl::Exception(name + " must be one of " + list + ": '" + value + "'");
}

// Both drivers' spellings: Microsoft's driver 18 says mandatory and optional for yes and no.
TEncrypt EncryptFrom(const std::string& value) {
  return OneOf<TEncrypt>("JOBIMAGES_DB_ENCRYPT", value,
                         {{"yes", TEncrypt::Mandatory},
                          {"mandatory", TEncrypt::Mandatory},
                          {"no", TEncrypt::Optional},
                          {"optional", TEncrypt::Optional},
                          {"strict", TEncrypt::Strict}});
}

// Takes whole seconds from 1 up. Zero is refused: ODBC reads a query time-out of 0 as no limit at
// all.
int QueryTimeoutFrom(const std::string& text) {
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxQueryTimeoutSeconds) {
    throw rtl::Exception("JOBIMAGES_DB_QUERY_TIMEOUT is not a number of seconds (1-" +
                         std::to_string(kMaxQueryTimeoutSeconds) + "): '" + text + "'");
  }
  return seconds;
}

// Opens the file just to prove it is readable, then returns an absolute path. The tidying works on
// the text alone: "certs/../ca.pem" read in /srv becomes "/srv/ca.pem", with no symbolic link
// resolved.
std::string CaFileFrom(const std::string& path) {
  if (!std::ifstream(path)) throw rtl::Exception("JOBIMAGES_DB_CA_FILE cannot be read: " + path);
  // The driver may read it from another folder than the one the setting was written for.
  return std::filesystem::absolute(path).lexically_normal().string();
}

// The link settings: encryption, trust and the CA file, which only make sense together.
void ReadLink(const TConnectionSettings::Lookup& lookup, TConnectionSettings& s) {
  // Encryption and trust are read before the CA file, whose checks below depend on both.
  if (auto value = Value(lookup, "JOBIMAGES_DB_ENCRYPT")) s.encrypt = EncryptFrom(*value);
  if (auto value = Value(lookup, "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE")) {
    s.trustServerCertificate =
        OneOf<bool>("JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", *value, {{"yes", true}, {"no", false}});
  }
  if (auto value = Value(lookup, "JOBIMAGES_DB_CA_FILE")) {
    if (s.trustServerCertificate) {
      throw rtl::Exception("JOBIMAGES_DB_CA_FILE and JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE=yes are both set; "
                           "a certificate taken on trust is checked against nothing");
    }
    // Only an explicit "no" or "optional" conflicts. Default passes and is raised to Mandatory
    // below; Strict passes and stays as it is.
    if (s.encrypt == TEncrypt::Optional) {
      throw rtl::Exception("JOBIMAGES_DB_CA_FILE is set but JOBIMAGES_DB_ENCRYPT=no: the login could still go "
                           "in the clear; set JOBIMAGES_DB_ENCRYPT=yes or leave it unset");
    }
    s.caFile = CaFileFrom(*value);
    // A CA file says what the server must prove, which only an encrypted link can.
    if (s.encrypt == TEncrypt::Default) s.encrypt = TEncrypt::Mandatory;
  }
  if (auto value = Value(lookup, "JOBIMAGES_DB_QUERY_TIMEOUT")) s.queryTimeoutSeconds = QueryTimeoutFrom(*value);
}

}  // namespace

TConnectionSettings TConnectionSettings::FromEnvironment() {
  return FromVariables([](const std::string& name) -> std::optional<std::string> {
    // A null from getenv has to become nullopt here, as a std::string cannot be built from a null
    // pointer.
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

TConnectionSettings TConnectionSettings::FromVariables(const Lookup& lookup) {
  TConnectionSettings s;
  auto sqlite = Value(lookup, "JOBIMAGES_DB_SQLITE");
  if (sqlite) {
    if (Value(lookup, "JOBIMAGES_DB_SERVER")) {
      throw rtl::Exception("JOBIMAGES_DB_SQLITE and JOBIMAGES_DB_SERVER are both set; set one");
    }
    s.sqlitePath = *sqlite;
    try {
      TOdbcDriver::For(s).CheckValue("DATABASE", s.sqlitePath);
    } catch (const rtl::Exception& e) {
      // The check was given the keyword DATABASE, so the variable's name is put in front for
      // whoever has to correct it.
      throw rtl::Exception(std::string("JOBIMAGES_DB_SQLITE: ") + e.what());
    }
    return s;
  }
  // Tested ahead of Required so that the message can offer both kinds of database.
  if (!Value(lookup, "JOBIMAGES_DB_SERVER")) {
    throw rtl::Exception("JOBIMAGES_DB_SERVER is not set (or JOBIMAGES_DB_SQLITE for an embedded database)");
  }
  s.server = Required(lookup, "JOBIMAGES_DB_SERVER");
  if (auto port = Value(lookup, "JOBIMAGES_DB_PORT")) s.port = PortFrom(*port);
  s.database = Required(lookup, "JOBIMAGES_DB_NAME");
  s.user = Required(lookup, "JOBIMAGES_DB_USER");
  s.password = Password(lookup);
  if (auto driver = Value(lookup, "JOBIMAGES_DB_DRIVER")) s.driver = *driver;
  // The choice is made from s, so the driver name must be stored by now, be it the variable's or
  // the default.
  const TOdbcDriver& driver = TOdbcDriver::For(s);
  // The pairs hold pointers, so the values are checked in place and the password is not copied.
  // The driver name is checked even when it is the default.
  for (const auto& [name, value] : {std::pair{"JOBIMAGES_DB_SERVER", &s.server},
                                    std::pair{"JOBIMAGES_DB_NAME", &s.database},
                                    std::pair{"JOBIMAGES_DB_USER", &s.user},
                                    std::pair{"JOBIMAGES_DB_PASSWORD", &s.password},
                                    std::pair{"JOBIMAGES_DB_DRIVER", &s.driver}}) {
    driver.CheckValue(name, *value);
  }
  ReadLink(lookup, s);
  // Comes after ReadLink, so the driver judges the final combination, including encryption that a
  // CA file raised to Mandatory.
  driver.CheckLink(s);
  return s;
}

// The path is tested first because the driver field keeps its default even for an embedded
// database.
bool TConnectionSettings::UsesMicrosoftDriver() const {
  return sqlitePath.empty() && TOdbcDriver::KindOf(*this) == TOdbcDriver::Kind::Microsoft;
}

std::string TConnectionSettings::Describe() const {
  if (!sqlitePath.empty()) return "SQLite database " + sqlitePath;
  std::ostringstream out;
  out << driver << " to " << server << ":" << port << ", database " << database << ", user " << user;
  return out.str();
}

// False for Default as well as Optional: a driver may still encrypt then, but nothing here insists
// on it.
bool TConnectionSettings::RequiresEncryption() const {
  return sqlitePath.empty() && (encrypt == TEncrypt::Mandatory || encrypt == TEncrypt::Strict);
}

bool TConnectionSettings::VerifiesServer() const { return RequiresEncryption() && !trustServerCertificate; }

// Goes from the strongest case to the weakest, each test relying on those before it. Mandatory
// with no CA file and server "db1" gives "encrypted, certificate verified against the system's
// store for db1".
std::string TConnectionSettings::Protection() const {
  if (!sqlitePath.empty()) return "a local file";
  if (VerifiesServer()) {
    return std::string(encrypt == TEncrypt::Strict ? "strict encryption" : "encrypted") +
           ", certificate verified against " + (caFile.empty() ? "the system's store" : caFile) + " for " + server;
  }
  if (RequiresEncryption()) return "encrypted, certificate not verified (trusted)";
  // An explicit Optional falls through to the last line even with Microsoft's driver; only an
  // unset value leaves the choice to that driver.
  if (encrypt == TEncrypt::Default && UsesMicrosoftDriver()) return "the driver's default encryption";
  return "the login encrypted only if the server offers it, the rest in the clear, certificate not verified";
}

std::string TConnectionSettings::ConnectionString() const { return TOdbcDriver::For(*this).ConnectionString(*this); }

}  // namespace data
