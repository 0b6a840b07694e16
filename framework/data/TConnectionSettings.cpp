#include "data/TConnectionSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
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
    s.sqlitePath = *sqlite;
    try {
      TOdbcDriver::For(s).CheckValue("DATABASE", s.sqlitePath);
    } catch (const rtl::Exception& e) {
      throw rtl::Exception(std::string("JOBIMAGES_DB_SQLITE: ") + e.what());
    }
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
  const TOdbcDriver& driver = TOdbcDriver::For(s);
  for (const auto& [name, value] : {std::pair{"JOBIMAGES_DB_SERVER", &s.server},
                                    std::pair{"JOBIMAGES_DB_NAME", &s.database},
                                    std::pair{"JOBIMAGES_DB_USER", &s.user},
                                    std::pair{"JOBIMAGES_DB_PASSWORD", &s.password},
                                    std::pair{"JOBIMAGES_DB_DRIVER", &s.driver}}) {
    driver.CheckValue(name, *value);
  }
  s.encrypt = Switch(lookup, "JOBIMAGES_DB_ENCRYPT", {"yes", "no", "strict", "mandatory", "optional"}, s);
  s.trustServerCertificate = Switch(lookup, "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", {"yes", "no"}, s);
  return s;
}

bool TConnectionSettings::UsesMicrosoftDriver() const {
  return sqlitePath.empty() && TOdbcDriver::KindOf(*this) == TOdbcDriver::Kind::Microsoft;
}

std::string TConnectionSettings::Describe() const {
  if (!sqlitePath.empty()) return "SQLite database " + sqlitePath;
  std::ostringstream out;
  out << driver << " to " << server << ":" << port << ", database " << database << ", user " << user;
  return out.str();
}

std::string TConnectionSettings::ConnectionString() const { return TOdbcDriver::For(*this).ConnectionString(*this); }

}  // namespace data
