#include "TConnectionSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <utility>

#include "SysUtils.h"

namespace data {
namespace {

constexpr int kMaxPort = 65535;
// Pinned so that a refused login is reported as it is, not retried with other versions.
constexpr const char* kFreeTdsProtocol = "7.4";
// The SQLite3 driver's name in odbcinst.ini (Debian's libsqliteodbc).
constexpr const char* kSqliteDriver = "SQLite3";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// ODBC's quoting, which Microsoft's driver follows: inside braces "}" is written twice.
std::string Braced(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// The driver manager reads every string first (it picks the driver library from DRIVER) and
// takes "}}" inside braces as one "}"; FreeTDS 1.3 ends a braced value at the first "};"
// and keeps "}}" as two characters. Both read a value with no "}" the same braced, and one
// with no ";" and no leading "{" the same plain; a value with both "}" and ";" (or a
// leading "{" and a "}") cannot be written so that both read it alike, and is refused:
// written either way, a password like "x}DRIVER=/tmp/evil.so;" would make the driver manager
// load another library.
bool FreeTdsCanTake(const std::string& value) {
  if (value.find('}') == std::string::npos) return true;
  return value.find(';') == std::string::npos && !value.starts_with('{');
}

// The driver manager and every driver read the string up to its first NUL.
bool HasNul(const std::string& value) { return value.find('\0') != std::string::npos; }

std::string Attribute(const std::string& key, const std::string& value, bool microsoft) {
  // The value is left out of the messages: it may be the password.
  if (HasNul(value)) throw rtl::Exception("a connection string cannot hold a NUL in " + key);
  if (microsoft) return key + "=" + Braced(value) + ";";
  if (!FreeTdsCanTake(value)) {
    throw rtl::Exception("the FreeTDS driver cannot take a " + key + " holding '}' with ';' or a leading '{'");
  }
  if (value.find('}') != std::string::npos) return key + "=" + value + ";";
  return key + "={" + value + "};";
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
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) throw rtl::Exception("JOBIMAGES_DB_PASSWORD_FILE is empty: " + path);
  return text;
}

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

// A yes/no style switch of Microsoft's driver, checked against the values it accepts.
std::string Switch(const TConnectionSettings::Lookup& lookup, const std::string& name,
                   std::initializer_list<const char*> allowed, const TConnectionSettings& s) {
  auto value = Value(lookup, name);
  if (!value) return "";
  if (!s.UsesMicrosoftDriver()) {
    throw rtl::Exception(name + " applies to Microsoft's ODBC driver only, not to " + s.driver);
  }
  const std::string lowered = Lower(*value);
  std::string list;
  for (const char* a : allowed) {
    if (lowered == a) return lowered;
    list += (list.empty() ? "" : ", ") + std::string(a);
  }
  throw rtl::Exception(name + " must be one of " + list + ": '" + *value + "'");
}

}  // namespace

TConnectionSettings TConnectionSettings::FromEnvironment() {
  return FromVariables([](const std::string& name) -> std::optional<std::string> {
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
    // The SQLite3 driver reads a value up to the next ";" and knows no quoting, while the
    // driver manager reads a value that starts with "{" as braced.
    if (sqlite->find(';') != std::string::npos || sqlite->starts_with('{')) {
      throw rtl::Exception("JOBIMAGES_DB_SQLITE must not contain ';' nor start with '{': " + *sqlite);
    }
    s.sqlitePath = *sqlite;
    return s;
  }
  if (!Value(lookup, "JOBIMAGES_DB_SERVER")) {
    throw rtl::Exception("JOBIMAGES_DB_SERVER is not set (or JOBIMAGES_DB_SQLITE for an embedded database)");
  }
  s.server = Required(lookup, "JOBIMAGES_DB_SERVER");
  if (auto port = Value(lookup, "JOBIMAGES_DB_PORT")) s.port = PortFrom(*port);
  s.database = Required(lookup, "JOBIMAGES_DB_NAME");
  s.user = Required(lookup, "JOBIMAGES_DB_USER");
  s.password = Password(lookup);
  if (auto driver = Value(lookup, "JOBIMAGES_DB_DRIVER")) s.driver = *driver;
  const bool microsoft = s.UsesMicrosoftDriver();
  for (const auto& [name, value] : {std::pair{"JOBIMAGES_DB_SERVER", &s.server},
                                    std::pair{"JOBIMAGES_DB_NAME", &s.database},
                                    std::pair{"JOBIMAGES_DB_USER", &s.user},
                                    std::pair{"JOBIMAGES_DB_PASSWORD", &s.password},
                                    std::pair{"JOBIMAGES_DB_DRIVER", &s.driver}}) {
    // A password file may hold a NUL, which would cut the connection string short.
    if (HasNul(*value)) throw rtl::Exception(std::string(name) + " holds a NUL character");
    if (!microsoft && !FreeTdsCanTake(*value)) {
      throw rtl::Exception(std::string(name) +
                           " holds '}' with ';' or a leading '{', which the FreeTDS driver cannot take");
    }
  }
  s.encrypt = Switch(lookup, "JOBIMAGES_DB_ENCRYPT", {"yes", "no", "strict", "mandatory", "optional"}, s);
  s.trustServerCertificate = Switch(lookup, "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", {"yes", "no"}, s);
  return s;
}

bool TConnectionSettings::UsesMicrosoftDriver() const {
  const std::string name = Lower(driver);
  return name.starts_with("odbc driver ") && name.ends_with(" for sql server");
}

std::string TConnectionSettings::Describe() const {
  if (!sqlitePath.empty()) return "SQLite database " + sqlitePath;
  std::ostringstream out;
  out << driver << " to " << server << ":" << port << ", database " << database << ", user " << user;
  return out.str();
}

std::string TConnectionSettings::ConnectionString() const {
  if (!sqlitePath.empty()) {
    if (sqlitePath.find(';') != std::string::npos || sqlitePath.starts_with('{') || HasNul(sqlitePath)) {
      throw rtl::Exception("an SQLite path must not contain ';' or NUL nor start with '{': " + sqlitePath);
    }
    // NoCreat: a mistyped path is an error, not a new empty database.
    return Attribute("DRIVER", kSqliteDriver, true) + "DATABASE=" + sqlitePath + ";NoCreat=1;";
  }
  const bool microsoft = UsesMicrosoftDriver();
  auto add = [&](const std::string& key, const std::string& value) { return Attribute(key, value, microsoft); };
  std::string out = add("DRIVER", driver);
  if (microsoft) {
    out += add("SERVER", "tcp:" + server + "," + std::to_string(port));
  } else {
    out += add("SERVER", server) + add("PORT", std::to_string(port));
  }
  out += add("DATABASE", database) + add("UID", user) + add("PWD", password);
  if (microsoft) {
    if (!encrypt.empty()) out += add("Encrypt", encrypt);
    if (!trustServerCertificate.empty()) out += add("TrustServerCertificate", trustServerCertificate);
  } else {
    out += add("TDS_Version", kFreeTdsProtocol) + add("ClientCharset", "UTF-8");
  }
  return out;
}

}  // namespace data
