#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "TConnectionSettings.h"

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
  const char* expected;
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

data::TConnectionSettings Sqlite() {
  data::TConnectionSettings s;
  s.sqlitePath = "/var/lib/jobimages/jobs=1.db";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionString,
    testing::Values(
        Case{"FreeTdsPlain", Server("secret"),
             "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};PWD={secret};"
             "TDS_Version={7.4};ClientCharset={UTF-8};"},
        Case{"SemicolonStaysInThePassword", Server("a;UID=sa"),
             "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};PWD={a;UID=sa};"
             "TDS_Version={7.4};ClientCharset={UTF-8};"},
        // Plain, because the driver manager would end a braced value at the first "}".
        Case{"FreeTdsTakesAValueWithClosingBracesPlain", Server("a}b}}DRIVER=x"),
             "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};PWD=a}b}}DRIVER=x;"
             "TDS_Version={7.4};ClientCharset={UTF-8};"},
        Case{"EqualsAndOpeningBraceAreKept", Server("{x=1"),
             "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};PWD={{x=1};"
             "TDS_Version={7.4};ClientCharset={UTF-8};"},
        Case{"MicrosoftDriverDoublesClosingBraces", MicrosoftWithPassword("a};UID=sa"),
             "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db.example.com,14330};DATABASE={Jobs};UID={app};"
             "PWD={a}};UID=sa};"},
        Case{"MicrosoftDriverTakesHostAndPortInServer", Microsoft("yes", "no"),
             "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db.example.com,14330};DATABASE={Jobs};UID={app};"
             "PWD={secret};Encrypt={yes};TrustServerCertificate={no};"},
        Case{"MicrosoftDriverLeavesUnsetSwitchesToItsDefaults", Microsoft("", ""),
             "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db.example.com,14330};DATABASE={Jobs};UID={app};"
             "PWD={secret};"},
        Case{"SqlitePathIsPlainBecauseItsDriverKnowsNoBraces", Sqlite(),
             "DRIVER={SQLite3};DATABASE=/var/lib/jobimages/jobs=1.db;NoCreat=1;"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ConnectionStringTest, RefusesAnSqlitePathHoldingASemicolon) {
  data::TConnectionSettings s;
  s.sqlitePath = "/tmp/a;DRIVER=x.db";
  EXPECT_THROW(s.ConnectionString(), rtl::Exception);
}

// Values that the driver manager and FreeTDS could not both read as the one value given.
TEST(ConnectionStringTest, RefusesWhatTheDriverManagerAndFreeTdsWouldReadDifferently) {
  for (const std::string& password :
       std::vector<std::string>{"a};UID=sa", "x}DRIVER=/tmp/evil.so;", "{x}", std::string("pa\0ss", 5)}) {
    try {
      Server(password).ConnectionString();
      ADD_FAILURE() << "no error for " << password;
    } catch (const rtl::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("PWD"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    }
  }
}

TEST(ConnectionStringTest, RefusesAnSqlitePathTheDriverManagerWouldReadAsBraced) {
  data::TConnectionSettings s;
  s.sqlitePath = "{x}DRIVER=/tmp/evil.so";
  EXPECT_THROW(s.ConnectionString(), rtl::Exception);
}

TEST(ConnectionStringTest, RecognisesMicrosoftsDriverByNameOnly) {
  EXPECT_TRUE(Server("", "ODBC Driver 18 for SQL Server").UsesMicrosoftDriver());
  EXPECT_TRUE(Server("", "odbc driver 17 for sql server").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "FreeTDS").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "SQL Server").UsesMicrosoftDriver());
}

}  // namespace
