#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"

namespace {

data::TConnectionSettings Server(std::string password, std::string driver = "FreeTDS") {
  data::TConnectionSettings s;
  s.driver = std::move(driver);
  s.server = "db.example.com";
  s.database = "Jobs";
  s.user = "app";
  s.password = std::move(password);
  return s;
}

struct Case {
  const char* name;
  data::TConnectionSettings settings;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConnectionString : public testing::TestWithParam<Case> {};

TEST_P(ConnectionString, IsBuiltWithEveryValueQuotedAndEndsInASemicolon) {
  EXPECT_EQ(GetParam().settings.ConnectionString(), GetParam().expected);
}

data::TConnectionSettings Microsoft(std::string encrypt, std::string trust) {
  auto s = Server("secret", "ODBC Driver 18 for SQL Server");
  s.port = 14330;
  s.encrypt = std::move(encrypt);
  s.trustServerCertificate = std::move(trust);
  return s;
}

data::TConnectionSettings MicrosoftWithPassword(std::string password) {
  auto s = Microsoft("", "");
  s.password = std::move(password);
  return s;
}

data::TConnectionSettings Sqlite(std::string path = "/var/lib/jobimages/jobs=1.db") {
  data::TConnectionSettings s;
  s.sqlitePath = std::move(path);
  return s;
}

constexpr const char* kFreeTdsHead = "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};";
constexpr const char* kFreeTdsTail = "TDS_Version={7.4};ClientCharset={UTF-8};";
constexpr const char* kMicrosoftHead =
    "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db.example.com,14330};DATABASE={Jobs};UID={app};";

std::string FreeTdsString(const std::string& pwd) { return kFreeTdsHead + pwd + kFreeTdsTail; }
std::string MicrosoftString(const std::string& rest) { return kMicrosoftHead + rest; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionString,
    testing::Values(
        Case{"FreeTdsPlain", Server("secret"), FreeTdsString("PWD={secret};")},
        Case{"SemicolonStaysInThePassword", Server("a;UID=sa"), FreeTdsString("PWD={a;UID=sa};")},
        // FreeTDS keeps "}}" as two characters and ends the value only at "};".
        Case{"FreeTdsTakesClosingBracesAsTheyAre", Server("a}b}}DRIVER=x"), FreeTdsString("PWD={a}b}}DRIVER=x};")},
        Case{"FreeTdsBracesAPasswordThatNamesAnotherDriverLibrary", Server("a}DRIVER=/nonexistent/evil.so;"),
             FreeTdsString("PWD={a}DRIVER=/nonexistent/evil.so;};")},
        Case{"FreeTdsTakesAValueEndingInAClosingBrace", Server("{x}"), FreeTdsString("PWD={{x}};")},
        Case{"EqualsAndOpeningBraceAreKept", Server("{x=1"), FreeTdsString("PWD={{x=1};")},
        Case{"MicrosoftDriverTakesHostAndPortInServer", Microsoft("yes", "no"),
             MicrosoftString("PWD={secret};Encrypt={yes};TrustServerCertificate={no};")},
        Case{"MicrosoftDriverLeavesUnsetSwitchesToItsDefaults", Microsoft("", ""), MicrosoftString("PWD={secret};")},
        Case{"MicrosoftDriverBracesASemicolon", MicrosoftWithPassword("a;UID=sa"), MicrosoftString("PWD={a;UID=sa};")},
        // Plain, the driver manager and the driver both read it up to the ";".
        Case{"MicrosoftDriverWritesAClosingBraceWithoutSemicolonPlain", MicrosoftWithPassword("a}b}}c="),
             MicrosoftString("PWD=a}b}}c=;")},
        Case{"SqlitePathIsPlainBecauseItsDriverKnowsNoBraces", Sqlite(),
             "DRIVER={SQLite3};DATABASE=/var/lib/jobimages/jobs=1.db;NoCreat=1;"},
        // No driver manager reads the string, and the driver takes a brace as any character.
        Case{"SqlitePathWithALeadingBraceGoesInAsItIs", Sqlite("{x}DRIVER=/tmp/evil.so"),
             "DRIVER={SQLite3};DATABASE={x}DRIVER=/tmp/evil.so;NoCreat=1;"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct Refusal {
  const char* name;
  data::TConnectionSettings settings;
  const char* keyInMessage;
  std::string secret;  // must not show in the message
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ConnectionStringRefuses : public testing::TestWithParam<Refusal> {};

// Values that the driver (and for Microsoft's, the driver manager before it) could not read
// back as the one value given.
TEST_P(ConnectionStringRefuses, WhatTheReadersCannotTakeNamingTheKeyNotTheValue) {
  try {
    const std::string text = GetParam().settings.ConnectionString();
    ADD_FAILURE() << "no error, made " << text;
  } catch (const rtl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().keyInMessage), std::string::npos) << e.what();
    if (!GetParam().secret.empty()) {
      EXPECT_EQ(std::string(e.what()).find(GetParam().secret), std::string::npos) << e.what();
    }
  }
}

data::TConnectionSettings With(data::TConnectionSettings s, std::string data::TConnectionSettings::*field,
                               std::string value) {
  s.*field = std::move(value);
  return s;
}

using S = data::TConnectionSettings;
const std::string kNul("pa\0ss", 5);

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionStringRefuses,
    testing::Values(
        Refusal{"FreeTdsPasswordEndingItsBraces", Server("a};UID=sa"), "PWD", "a};UID=sa"},
        Refusal{"FreeTdsPasswordWithANul", Server(kNul), "PWD", kNul},
        Refusal{"FreeTdsUserEndingItsBraces", With(Server("secret"), &S::user, "x};SERVER=elsewhere"), "UID", ""},
        Refusal{"FreeTdsDriverNameEndingItsBraces", Server("secret", "Free};TDS"), "DRIVER", ""},
        // Braced, a reader that ends the value at its first "}" would load that library.
        Refusal{"MicrosoftPasswordNamingAnotherDriverLibrary", MicrosoftWithPassword("a}DRIVER=/nonexistent/evil.so;"),
                "PWD", "a}DRIVER=/nonexistent/evil.so;"},
        Refusal{"MicrosoftPasswordWithClosingBraceAndSemicolon", MicrosoftWithPassword("a};UID=sa"), "PWD",
                "a};UID=sa"},
        Refusal{"MicrosoftPasswordWithALeadingBraceAndAClosingOne", MicrosoftWithPassword("{x}"), "PWD", "{x}"},
        Refusal{"MicrosoftPasswordWithANul", MicrosoftWithPassword(kNul), "PWD", kNul},
        Refusal{"MicrosoftServerWithClosingBraceAndSemicolon",
                With(MicrosoftWithPassword("secret"), &S::server, "h};x"), "SERVER", ""},
        Refusal{"MicrosoftDriverNameWithClosingBraceAndSemicolon",
                With(MicrosoftWithPassword("secret"), &S::driver, "ODBC Driver 18}; for SQL Server"), "DRIVER", ""},
        Refusal{"MicrosoftSwitchWithClosingBraceAndSemicolon",
                With(MicrosoftWithPassword("secret"), &S::encrypt, "{yes};"), "Encrypt", ""},
        Refusal{"SqlitePathWithASemicolon", Sqlite("/tmp/a;DRIVER=x.db"), "SQLite path", ""},
        Refusal{"SqlitePathWithANul", Sqlite(std::string("/tmp/a\0.db", 10)), "DATABASE", ""}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(ConnectionStringTest, RecognisesMicrosoftsDriverByNameOnly) {
  EXPECT_TRUE(Server("", "ODBC Driver 18 for SQL Server").UsesMicrosoftDriver());
  EXPECT_TRUE(Server("", "odbc driver 17 for sql server").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "FreeTDS").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "SQL Server").UsesMicrosoftDriver());
}

}  // namespace
