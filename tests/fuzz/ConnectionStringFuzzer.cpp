// Database settings, from the variables an installation sets or filled in directly, against
// the connection string made of them. The string is read back the way each reader of it
// does: unixODBC's driver manager (which picks the driver library from it, and which
// Microsoft's driver follows: "}}" inside braces is one "}"), FreeTDS 1.3 (a braced value
// ends at the first "};", "}}" stays two characters) and the SQLite3 driver (no braces: a
// value ends at the next ";"), each reading a C string. Properties: settings are refused
// only with rtl::Exception; settings read from variables always make a string; and every
// reader finds exactly the attributes given, in order, with their values: none injected,
// none lost.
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

#include "SysUtils.h"
#include "TConnectionSettings.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

void Require(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\nconnection string: [%s]\n", what, text.c_str());
  std::abort();
}

// Each reader sees a C string: nothing after a NUL.
std::string_view CString(std::string_view s) { return s.substr(0, s.find('\0')); }

// A key with no '=' after it ends the reading; it is kept, without a value, so that it
// shows up as an attribute nobody gave.
Attributes ReadLikeTheDriverManager(std::string_view s) {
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

// The attributes the settings stand for, as each reader should find them.
Attributes Given(const data::TConnectionSettings& s) {
  if (!s.sqlitePath.empty()) return {{"DRIVER", "SQLite3"}, {"DATABASE", s.sqlitePath}, {"NoCreat", "1"}};
  const std::string port = std::to_string(s.port);
  if (s.UsesMicrosoftDriver()) {
    Attributes a{{"DRIVER", s.driver}, {"SERVER", "tcp:" + s.server + "," + port}, {"DATABASE", s.database},
                 {"UID", s.user}, {"PWD", s.password}};
    if (!s.encrypt.empty()) a.emplace_back("Encrypt", s.encrypt);
    if (!s.trustServerCertificate.empty()) a.emplace_back("TrustServerCertificate", s.trustServerCertificate);
    return a;
  }
  return {{"DRIVER", s.driver},   {"SERVER", s.server}, {"PORT", port},          {"DATABASE", s.database},
          {"UID", s.user},        {"PWD", s.password},  {"TDS_Version", "7.4"}, {"ClientCharset", "UTF-8"}};
}

void CheckString(const data::TConnectionSettings& s, const std::string& text) {
  const Attributes given = Given(s);
  Require(ReadLikeTheDriverManager(text) == given, "the driver manager reads other attributes", text);
  if (!s.sqlitePath.empty()) {
    // The SQLite driver never looks at DRIVER, so its braces stay in that one value.
    Attributes sqlite = given;
    sqlite.front().second = "{SQLite3}";
    Require(ReadLikeSqlite(text) == sqlite, "the SQLite driver reads other attributes", text);
  } else if (!s.UsesMicrosoftDriver()) {
    Require(ReadLikeFreeTds(text) == given, "FreeTDS reads other attributes", text);
  }
}

const char* const kMicrosoft = "ODBC Driver 18 for SQL Server";

// Settings filled in directly: the string is refused or right.
void CheckDirect(FuzzedDataProvider& in) {
  data::TConnectionSettings s;
  if (in.ConsumeBool()) {
    s.sqlitePath = in.ConsumeRandomLengthString(64);
  } else {
    s.driver = in.ConsumeBool() ? kMicrosoft : in.ConsumeRandomLengthString(32);
    s.server = in.ConsumeRandomLengthString(32);
    s.port = in.ConsumeIntegralInRange(1, 65535);
    s.database = in.ConsumeRandomLengthString(32);
    s.user = in.ConsumeRandomLengthString(32);
    s.password = in.ConsumeRandomLengthString(32);
    s.encrypt = in.ConsumeRandomLengthString(8);
    s.trustServerCertificate = in.ConsumeRandomLengthString(8);
  }
  std::string text;
  try {
    text = s.ConnectionString();
  } catch (const rtl::Exception&) {
    return;
  }
  CheckString(s, text);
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
                           "JOBIMAGES_DB_USER", "JOBIMAGES_DB_PASSWORD", "JOBIMAGES_DB_DRIVER",
                           "JOBIMAGES_DB_ENCRYPT", "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE"}) {
    if (in.ConsumeBool()) variables[name] = in.ConsumeRandomLengthString(32);
  }
  if (in.ConsumeBool() && variables.count("JOBIMAGES_DB_DRIVER")) variables["JOBIMAGES_DB_DRIVER"] = kMicrosoft;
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
    Require(false, "settings read from variables make no string", e.what());
  }
  CheckString(s, text);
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
