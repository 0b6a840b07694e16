// Every driver object against any settings, and settings read from the variables an
// installation sets. A driver object refuses settings (with rtl::Exception only) or makes a
// string in which its readers find exactly the attributes given, in order, with their
// values: none injected, none lost. The readers, each of a C string: the SQLite3 driver (no
// braces: a value ends at the next ";"), FreeTDS 1.3 (a braced value ends at the first "};",
// "}}" stays two characters), and for Microsoft's driver unixODBC's driver manager, which
// picks the driver library from the string, and the driver itself; those two read by the
// ODBC grammar (a braced value ends at a "}" not followed by another, "}}" is one "}").
// Settings read from variables and accepted always make a string.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"
#include "data/TOdbcDriver.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

void Require(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\nconnection string: [%s]\n", what, text.c_str());
  std::abort();
}

// Each reader sees a C string: nothing after a NUL.
std::string_view CString(std::string_view s) { return s.substr(0, s.find('\0')); }

// unixODBC 2.3.11 (narrow and wide connect alike) and Microsoft's driver. A key with no '='
// after it ends the reading; it is kept, without a value, so that it shows up as an
// attribute nobody gave.
Attributes ReadByOdbcGrammar(std::string_view s) {
  s = CString(s);
  Attributes out;
  std::size_t p = 0;
  while (true) {
    while (p < s.size() && (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == ';')) ++p;
    if (p >= s.size()) break;
    const std::size_t equals = s.find('=', p);
    if (equals == std::string_view::npos) {
      out.emplace_back(std::string(s.substr(p)), "<no value>");
      break;
    }
    std::string key(s.substr(p, equals - p)), value;
    p = equals + 1;
    if (p < s.size() && s[p] == '{') {
      for (++p; p < s.size() && (s[p] != '}' || (p + 1 < s.size() && s[p + 1] == '}')); ++p) {
        if (s[p] == '}') ++p;
        value += s[p];
      }
      if (p < s.size()) ++p;  // the closing brace
    } else {
      const std::size_t end = std::min(s.find(';', p), s.size());
      value = s.substr(p, end - p);
      p = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

Attributes ReadLikeFreeTds(std::string_view s) {
  s = CString(s);
  Attributes out;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ';') ++p;
    const std::size_t equals = s.find('=', p);
    if (equals == std::string_view::npos) {
      if (p < s.size()) out.emplace_back(std::string(s.substr(p)), "<no value>");
      break;
    }
    while (p < equals && s[p] == ' ') ++p;
    std::string key(s.substr(p, equals - p));
    p = equals + 1;
    std::size_t end;
    if (p < s.size() && s[p] == '{') {
      ++p;
      end = s.find("};", p);
    } else {
      end = s.find(';', p);
    }
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(std::move(key), std::string(s.substr(p, end - p)));
    p = end;
    if (p >= s.size()) break;
    if (s[p] == '}') ++p;
    ++p;
  }
  return out;
}

Attributes ReadLikeSqlite(std::string_view s) {
  s = CString(s);
  Attributes out;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ';') ++p;
    if (p >= s.size()) break;
    const std::size_t equals = s.find('=', p);
    if (equals == std::string_view::npos) {
      out.emplace_back(std::string(s.substr(p)), "<no value>");
      break;
    }
    const std::size_t end = std::min(s.find(';', equals + 1), s.size());
    out.emplace_back(std::string(s.substr(p, equals - p)), std::string(s.substr(equals + 1, end - equals - 1)));
    p = end;
  }
  return out;
}

using Kind = data::TOdbcDriver::Kind;

// The attributes the settings stand for, as the readers of the kind's string should find them.
Attributes Given(Kind kind, const data::TConnectionSettings& s) {
  // The SQLite driver never looks at DRIVER, so its braces stay in that one value.
  if (kind == Kind::Sqlite) return {{"DRIVER", "{SQLite3}"}, {"DATABASE", s.sqlitePath}, {"NoCreat", "1"}};
  const std::string port = std::to_string(s.port);
  if (kind == Kind::Microsoft) {
    Attributes a{{"DRIVER", s.driver}, {"SERVER", "tcp:" + s.server + "," + port}, {"DATABASE", s.database},
                 {"UID", s.user}, {"PWD", s.password}};
    if (s.encrypt != data::TEncrypt::Default) {
      a.emplace_back("Encrypt", s.encrypt == data::TEncrypt::Mandatory ? "yes"
                                : s.encrypt == data::TEncrypt::Strict  ? "strict"
                                                                       : "no");
    }
    if (s.trustServerCertificate) a.emplace_back("TrustServerCertificate", "yes");
    if (!s.caFile.empty()) a.emplace_back("ServerCertificate", s.caFile);
    return a;
  }
  // A verified link names its freetds.conf section instead of the server.
  const std::pair<std::string, std::string> target =
      s.VerifiesServer() ? std::pair<std::string, std::string>{"SERVERNAME", "<section>"}
                         : std::pair<std::string, std::string>{"SERVER", s.server};
  return {{"DRIVER", s.driver},
          target,
          {"PORT", port},
          {"DATABASE", s.database},
          {"UID", s.user},
          {"PWD", s.password},
          {"TDS_Version", "7.4"},
          {"ClientCharset", "UTF-8"},
          {"Encryption", s.RequiresEncryption() ? "require" : "request"}};
}

void CheckString(Kind kind, const data::TConnectionSettings& s, const std::string& text) {
  const Attributes given = Given(kind, s);
  switch (kind) {
    case Kind::Sqlite:
      Require(ReadLikeSqlite(text) == given, "the SQLite driver reads other attributes", text);
      break;
    case Kind::FreeTds: {
      Attributes read = ReadLikeFreeTds(text);
      // The section's name is ours to choose; that it is one value is what counts.
      for (auto& [key, value] : read) {
        if (key == "SERVERNAME" && value.starts_with("jobimages-")) value = "<section>";
      }
      Require(read == given, "FreeTDS reads other attributes", text);
      break;
    }
    case Kind::Microsoft:
      Require(ReadByOdbcGrammar(text) == given, "the driver manager or Microsoft's driver reads other attributes",
              text);
      break;
  }
}

const char* const kMicrosoft = "ODBC Driver 18 for SQL Server";

// One object of each kind, as the program would get it.
std::vector<std::pair<Kind, const data::TOdbcDriver*>> Drivers() {
  data::TConnectionSettings sqlite, freeTds, microsoft;
  sqlite.sqlitePath = "/tmp/fuzz.db";
  microsoft.driver = kMicrosoft;
  return {{Kind::Sqlite, &data::TOdbcDriver::For(sqlite)},
          {Kind::FreeTds, &data::TOdbcDriver::For(freeTds)},
          {Kind::Microsoft, &data::TOdbcDriver::For(microsoft)}};
}

// Any settings, given to every driver object: each refuses them or makes a string that reads right.
void CheckDirect(FuzzedDataProvider& in) {
  static const auto drivers = Drivers();
  data::TConnectionSettings s;
  s.sqlitePath = in.ConsumeRandomLengthString(64);
  s.driver = in.ConsumeBool() ? kMicrosoft : in.ConsumeRandomLengthString(32);
  s.server = in.ConsumeRandomLengthString(32);
  s.port = in.ConsumeIntegralInRange(1, 65535);
  s.database = in.ConsumeRandomLengthString(32);
  s.user = in.ConsumeRandomLengthString(32);
  s.password = in.ConsumeRandomLengthString(32);
  s.encrypt = in.PickValueInArray(
      {data::TEncrypt::Default, data::TEncrypt::Optional, data::TEncrypt::Mandatory, data::TEncrypt::Strict});
  s.trustServerCertificate = in.ConsumeBool();
  s.caFile = in.ConsumeRandomLengthString(32);
  for (const auto& [kind, driver] : drivers) {
    std::string text;
    try {
      text = driver->ConnectionString(s);
    } catch (const rtl::Exception&) {
      continue;
    }
    CheckString(kind, s, text);
  }
}

// A driver name from few short ones of each kind: every new name makes a driver object that
// lives as long as the process.
std::string DriverName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return "ODBC Driver 1" + in.ConsumeRandomLengthString(2) + "8 for SQL Server";
  return "Free" + in.ConsumeRandomLengthString(2) + "TDS";
}

// A file of this process's own, removed at exit.
struct TScratchFile {
  std::string path = "/tmp/fuzz-db-password-" + std::to_string(::getpid());
  ~TScratchFile() { std::remove(path.c_str()); }
};

// Settings read from variables, the password possibly from a file: accepted settings always
// make a string.
void CheckFromVariables(FuzzedDataProvider& in) {
  static const TScratchFile scratch;
  const std::string& passwordFile = scratch.path;
  std::map<std::string, std::string> variables;
  for (const char* name : {"JOBIMAGES_DB_SQLITE", "JOBIMAGES_DB_SERVER", "JOBIMAGES_DB_PORT", "JOBIMAGES_DB_NAME",
                           "JOBIMAGES_DB_USER", "JOBIMAGES_DB_PASSWORD", "JOBIMAGES_DB_ENCRYPT",
                           "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "JOBIMAGES_DB_QUERY_TIMEOUT"}) {
    if (in.ConsumeBool()) variables[name] = in.ConsumeRandomLengthString(32);
  }
  if (in.ConsumeBool()) variables["JOBIMAGES_DB_DRIVER"] = DriverName(in);
  if (in.ConsumeBool()) {
    std::ofstream(passwordFile, std::ios::binary | std::ios::trunc) << in.ConsumeRandomLengthString(32);
    variables["JOBIMAGES_DB_PASSWORD_FILE"] = passwordFile;
  }
  // An environment variable cannot hold a NUL; a file can.
  for (auto& [name, value] : variables) value = std::string(CString(value));
  data::TConnectionSettings s;
  try {
    s = data::TConnectionSettings::FromVariables([&](const std::string& name) -> std::optional<std::string> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    });
  } catch (const rtl::Exception&) {
    return;
  }
  std::string text;
  try {
    text = s.ConnectionString();
  } catch (const rtl::Exception& e) {
    // The process's freetds.conf is bounded; a fuzzer makes a new verified target every run.
    if (std::string_view(e.what()).starts_with("more than 64 verified FreeTDS targets")) return;
    Require(false, "settings read from variables make no string", e.what());
  }
  CheckString(data::TOdbcDriver::KindOf(s), s, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckDirect(in);
  } else {
    CheckFromVariables(in);
  }
  return 0;
}
