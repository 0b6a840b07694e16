#include "data/TOdbcDriver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"
#include "data/TFreeTdsConfig.h"
#include "data/TPreloginProbe.h"
#include "data/Utf16.h"

namespace data {
namespace {

// Pinned so that a refused login is reported as it is, not retried with other versions.
constexpr const char* kFreeTdsProtocol = "7.4";
// The SQLite3 driver's name in odbcinst.ini (Debian's libsqliteodbc).
constexpr const char* kSqliteDriver = "SQLite3";
// Opened connections a driver keeps for the next session: a churning crowd's logins between
// one session's end and the next one's login, at 30-40 KiB each.
constexpr std::size_t kPooledConnections = 256;
// A pooled connection idle longer is closed rather than reused: memory a crowd that has gone
// no longer needs, and links a firewall may have cut since.
constexpr auto kPoolIdleTimeout = std::chrono::seconds(60);
// SQLite's own page cache per connection, in pages. The default (2 MiB) kept whatever a
// session's lookups had read in every session's connection; with none, each lookup reads its
// few pages (an index's path and a row) from the system's one cached copy of the file.
constexpr int kSqliteCachePages = 0;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* EncryptWord(TEncrypt encrypt) {
  switch (encrypt) {
    case TEncrypt::Mandatory: return "yes";
    case TEncrypt::Strict: return "strict";
    case TEncrypt::Optional:
    case TEncrypt::Default: break;
  }
  return "no";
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

// Every reader of a connection string stops at its first NUL, so a value holding one (a
// password file may) would cut the string short. The value is left out: it may be a password.
void RefuseNul(const std::string& key, const std::string& value) {
  if (value.find('\0') != std::string::npos) throw rtl::Exception(key + " holds a NUL character");
}

class SqliteDriver final : public TOdbcDriver {
 public:
  // Called directly: unixODBC would add only its handle lists and their one lock, which
  // every close and every statement of the process waits on. Narrow connect: the driver
  // has no wide entry points and reads the path as UTF-8.
  SqliteDriver() : TOdbcDriver(kSqliteDriver, false, false) {}

  std::string ConnectionString(const TConnectionSettings& s) const override {
    CheckValue("DATABASE", s.sqlitePath);
    // The driver knows no braces: the path goes in plain. NoCreat: a mistyped path is an
    // error, not a new empty database.
    return "DRIVER={" + std::string(kSqliteDriver) + "};DATABASE=" + s.sqlitePath + ";NoCreat=1;";
  }

  void CheckValue(const std::string& key, const std::string& value) const override {
    RefuseNul(key, value);
    // The driver reads a value up to the next ";" and knows no quoting.
    if (value.find(';') != std::string::npos) throw rtl::Exception("an SQLite path must not contain ';': " + value);
  }

  bool HasLink() const override { return false; }

  // A local file has no link to time out; its driver would take the time-out as a lock wait.
  int StatementTimeout(int) const override { return 0; }

 protected:
  // SQLite counts every allocation under one process-wide mutex, for figures nothing here
  // reads; with the count on, eight threads ran fewer lookups than one. It can only be
  // switched off before SQLite starts: if something else started it, the call fails
  // harmlessly and the count stays on.
  void Prepare() const override {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // No page cache taken in bulk (20 pages) at each connection's first read: only what it uses.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  }

  std::vector<std::string> ConnectionSetup() const override {
    return {"PRAGMA cache_size = " + std::to_string(kSqliteCachePages)};
  }
};

class FreeTdsDriver final : public TOdbcDriver {
 public:
  // Called directly, as SQLite's; wide connect, since it reads a narrow string as Latin-1.
  explicit FreeTdsDriver(std::string name) : TOdbcDriver(std::move(name), false, true) {}

  // A verified link is a section of our freetds.conf, the only place FreeTDS 1.3 reads a CA
  // file and the host-name check from; the string's values are read after it and win.
  // "require" refuses a server that offers no encryption and encrypts the whole link;
  // "request" encrypts only the login, and only when the server offers it.
  std::string ConnectionString(const TConnectionSettings& s) const override {
    const std::string target = s.VerifiesServer() ? Attribute("SERVERNAME", TFreeTdsConfig::Instance().Section(s))
                                                  : Attribute("SERVER", s.server);
    return Attribute("DRIVER", s.driver) + target + Attribute("PORT", std::to_string(s.port)) +
           Attribute("DATABASE", s.database) + Attribute("UID", s.user) + Attribute("PWD", s.password) +
           Attribute("TDS_Version", kFreeTdsProtocol) + Attribute("ClientCharset", "UTF-8") +
           Attribute("Encryption", s.RequiresEncryption() ? "require" : "request");
  }

  void CheckLink(const TConnectionSettings& s) const override {
    if (s.encrypt == TEncrypt::Strict) {
      throw rtl::Exception("JOBIMAGES_DB_ENCRYPT=strict needs TDS 8.0, which the FreeTDS driver (1.3) cannot "
                           "speak; use yes, which encrypts the whole link and verifies the certificate");
    }
    if (!s.VerifiesServer()) return;
    TFreeTdsConfig::CheckValue("JOBIMAGES_DB_SERVER", s.server);
    TFreeTdsConfig::CheckValue("JOBIMAGES_DB_CA_FILE", s.caFile);
    // Made now, while the program reads its settings and no other thread reads the environment.
    TFreeTdsConfig::Instance().Section(s);
  }

  // FreeTDS waits the time-out for an answer, then as long again for the server to confirm
  // the cancel before it closes the link: half each keeps a silent link within the whole
  // (a time-out of 1 s, the least it counts in, takes 2).
  int StatementTimeout(int seconds) const override { return std::max(1, seconds / 2); }

  // FreeTDS says only "connection failed" for both; asking the server before TLS tells them apart.
  std::string RefusalReason(const TConnectionSettings& s) const override {
    switch (TPreloginProbe::Encryption(s.server, s.port)) {
      case TPreloginProbe::Offer::None:
        return "the server offers no encryption, so the login was not sent";
      case TPreloginProbe::Offer::Encryption:
        if (!s.VerifiesServer()) break;
        return "the server's certificate did not verify against " +
               (s.caFile.empty() ? std::string("the system's store") : s.caFile) + " for the name " + s.server;
      case TPreloginProbe::Offer::Unknown:
        break;
    }
    return "";
  }

  // FreeTDS ends a braced value at the first "};" and takes "}}" literally, so a value goes
  // in as it is and one holding "};" cannot be written at all. The value is left out of
  // the message: it may be the password.
  void CheckValue(const std::string& key, const std::string& value) const override {
    RefuseNul(key, value);
    if (value.find("};") != std::string::npos) {
      throw rtl::Exception(key + " holds '};', which the FreeTDS driver cannot take");
    }
  }

 private:
  std::string Attribute(const std::string& key, const std::string& value) const {
    CheckValue(key, value);
    return key + "={" + value + "};";
  }
};

class MicrosoftDriver final : public TOdbcDriver {
 public:
  // Through unixODBC, the only manager Microsoft supports its driver under.
  explicit MicrosoftDriver(std::string name) : TOdbcDriver(std::move(name), true, true) {}

  std::string ConnectionString(const TConnectionSettings& s) const override {
    auto add = [this](const std::string& key, const std::string& value) { return Attribute(key, value); };
    std::string out = add("DRIVER", s.driver) + add("SERVER", "tcp:" + s.server + "," + std::to_string(s.port)) +
                      add("DATABASE", s.database) + add("UID", s.user) + add("PWD", s.password);
    // Unset, the driver keeps its own default (18: encrypted and verified; 17: not encrypted).
    if (s.encrypt != TEncrypt::Default) out += add("Encrypt", EncryptWord(s.encrypt));
    if (s.trustServerCertificate) out += add("TrustServerCertificate", "yes");
    // Its one way to name a certificate: the server's must match it (driver 18.1 and later).
    if (!s.caFile.empty()) out += add("ServerCertificate", s.caFile);
    return out;
  }

  void CheckLink(const TConnectionSettings& s) const override {
    if (!s.caFile.empty()) CheckValue("JOBIMAGES_DB_CA_FILE", s.caFile);
  }

  // unixODBC reads the string before the driver (it takes the library from DRIVER) and ends a
  // braced value at a single "}", while the driver takes "}}" as one "}". A value with no "}"
  // reads alike braced; one with no ";" and no leading "{" reads alike plain; any other value
  // holding "}" reads differently, and braced a password like "x}DRIVER=/tmp/evil.so;" would
  // make the manager load that library: it is refused.
  void CheckValue(const std::string& key, const std::string& value) const override {
    RefuseNul(key, value);
    if (value.find('}') == std::string::npos) return;
    if (value.find(';') != std::string::npos || value.starts_with('{')) {
      throw rtl::Exception(key + " holds '}' with ';' or a leading '{', which the driver manager cannot take");
    }
  }

 private:
  std::string Attribute(const std::string& key, const std::string& value) const {
    CheckValue(key, value);
    if (value.find('}') != std::string::npos) return key + "=" + value + ";";
    return key + "=" + Braced(value) + ";";
  }
};

SQLPOINTER IntegerAttribute(std::intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

}  // namespace

void TOdbcDriver::CheckLink(const TConnectionSettings&) const {}

std::string TOdbcDriver::RefusalReason(const TConnectionSettings&) const { return ""; }

TOdbcDriver::TOdbcDriver(std::string name, bool throughDriverManager, bool wideConnect)
    : name_(std::move(name)),
      throughDriverManager_(throughDriverManager),
      wideConnect_(wideConnect),
      pool_(kPooledConnections, kPoolIdleTimeout) {}

TOdbcDriver::~TOdbcDriver() {
  std::vector<TConnectionPool::TIdle> pooled = pool_.Drain();
  Close(pooled);
}

void TOdbcDriver::Close(std::vector<TConnectionPool::TIdle>& connections) const noexcept {
  for (TConnectionPool::TIdle& idle : connections) {
    // A link that is already gone cannot be closed politely; the handle goes all the same.
    api_.Disconnect(idle.dbc.Get());
    idle.dbc.Reset();
  }
  connections.clear();
}

TOdbcDriver::Kind TOdbcDriver::KindOf(const TConnectionSettings& s) {
  if (!s.sqlitePath.empty()) return Kind::Sqlite;
  const std::string name = Lower(s.driver);
  if (name.starts_with("odbc driver ") && name.ends_with(" for sql server")) return Kind::Microsoft;
  return Kind::FreeTds;
}

const TOdbcDriver& TOdbcDriver::For(const TConnectionSettings& s) {
  static const SqliteDriver sqlite;
  if (KindOf(s) == Kind::Sqlite) return sqlite;
  // One object per driver name, so each name gets its environment once; a handful at most.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TOdbcDriver>> named;
  std::lock_guard lock(mutex);
  auto& driver = named[s.driver];
  if (!driver) {
    if (KindOf(s) == Kind::Microsoft) {
      driver = std::make_unique<MicrosoftDriver>(s.driver);
    } else {
      driver = std::make_unique<FreeTdsDriver>(s.driver);
    }
  }
  return *driver;
}

void TOdbcDriver::CheckValue(const std::string&, const std::string&) const {}

void TOdbcDriver::Load() const {
  Prepare();
  api_ = throughDriverManager_ ? OdbcApi::DriverManager() : OdbcApi::Library(OdbcApi::DriverFile(name_));
  const OdbcApi& api = api_;
  OdbcHandle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE, api);
  if (Failed(api.SetEnvAttr(env.Get(), SQL_ATTR_ODBC_VERSION, IntegerAttribute(SQL_OV_ODBC3), 0))) {
    throw rtl::EDatabaseError(ReadDiagnostics(api, SQL_HANDLE_ENV, env.Get(), "SQLSetEnvAttr").message);
  }
  // One for the whole process, freed with the driver object at exit.
  env_ = std::move(env);
}

const OdbcApi& TOdbcDriver::Api() const {
  // A failed load throws out of call_once, which lets the next connect try again.
  std::call_once(loaded_, [this] { Load(); });
  return api_;
}

OdbcHandle TOdbcDriver::NewConnection() const {
  const OdbcApi& api = Api();
  return OdbcHandle(SQL_HANDLE_DBC, env_.Get(), api, &envMutex_);
}

SQLRETURN TOdbcDriver::Connect(SQLHDBC dbc, const std::string& text) const {
  const OdbcApi& api = Api();
  if (!wideConnect_ || !api.DriverConnectW) {
    std::string narrow = text;
    return api.DriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(narrow.data()),
                             static_cast<SQLSMALLINT>(narrow.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  // Wide keeps a non-ASCII password intact.
  std::u16string wide = Utf8ToUtf16(text);
  return api.DriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                            static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

}  // namespace data
