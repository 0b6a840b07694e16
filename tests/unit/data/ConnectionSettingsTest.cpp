/*
 * Checks how connection settings are read from variables: defaults, accepted spellings, values
 * kept exactly, and combinations refused with a message. Most tests hand a map to Read, which
 * stands in for the environment, and start from the complete set that Server or Microsoft returns,
 * changing only what matters to them. Tables of cases cover the accepted and refused values, and
 * fixtures supply real files where a setting names one. Only the last test touches the real
 * process environment, and it clears the variables it needs out of the way first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"

namespace {

using Variables = std::map<std::string, std::string>;

// Reports a missing name as nullopt and an empty value as an empty string, so the reader can tell
// unset from set to nothing.
data::TConnectionSettings Read(const Variables& vars) {
  return data::TConnectionSettings::FromVariables([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Returns a complete, valid server target with the given changes laid over it. A value of
// "<unset>" removes the variable instead of setting it, which is how the cases for missing
// settings are made.
Variables Server(Variables more = {}) {
  Variables v{{"JOBIMAGES_DB_SERVER", "db.example.com"},
              {"JOBIMAGES_DB_NAME", "Jobs"},
              {"JOBIMAGES_DB_USER", "app"},
              {"JOBIMAGES_DB_PASSWORD", "secret"}};
  for (auto& [k, value] : more) {
    if (value == "<unset>") {
      v.erase(k);
    } else {
      v[k] = value;
    }
  }
  return v;
}

// emplace does nothing if the key is there already, so a driver named by the caller wins over this
// one.
Variables Microsoft(Variables more = {}) {
  more.emplace("JOBIMAGES_DB_DRIVER", "ODBC Driver 18 for SQL Server");
  return Server(std::move(more));
}

// Only the server, the name, the user and the password are set, so the driver, the port and the
// login timeout checked here are the defaults.
TEST(ConnectionSettingsTest, ReadsAServerTargetWithItsDefaults) {
  const auto s = Read(Server());
  EXPECT_EQ(s.sqlitePath, "");
  EXPECT_EQ(s.driver, "FreeTDS");
  EXPECT_EQ(s.server, "db.example.com");
  EXPECT_EQ(s.port, 1433);
  EXPECT_EQ(s.database, "Jobs");
  EXPECT_EQ(s.user, "app");
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.loginTimeoutSeconds, 15);
}

TEST(ConnectionSettingsTest, ReadsMicrosoftsDriverAndItsPort) {
  const auto s = Read(Server({{"JOBIMAGES_DB_DRIVER", "ODBC Driver 18 for SQL Server"}, {"JOBIMAGES_DB_PORT", "14330"}}));
  EXPECT_EQ(s.driver, "ODBC Driver 18 for SQL Server");
  EXPECT_EQ(s.port, 14330);
}

// A CA file that exists for the settings that name one; removed with the test.
class LinkSettings : public testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // test reads the settings.
  void SetUp() override { std::ofstream(caFile_) << "-----BEGIN CERTIFICATE-----\n"; }
  void TearDown() override { std::filesystem::remove(caFile_); }
  // The process id keeps test processes running at the same time from removing each other's file.
  std::filesystem::path caFile_ = std::filesystem::temp_directory_path() /
                                  ("jobimages-ca-" + std::to_string(::getpid()) + ".pem");
};

// Both drivers read the same words; what each sends for them is in ConnectionStringTest.
TEST_F(LinkSettings, MeanTheSameForEitherDriverWhateverTheSpelling) {
  using data::TEncrypt;
  // verified is the outcome of the other two: the server is verified when encryption is mandatory
  // and its certificate is not simply trusted. Hence "yes" alone verifies, while "yes" with trust
  // does not.
  struct Case {
    Variables link;
    TEncrypt encrypt;
    bool trust;
    bool verified;
  };
  const Case cases[] = {
      {{}, TEncrypt::Default, false, false},
      {{{"JOBIMAGES_DB_ENCRYPT", "Yes"}}, TEncrypt::Mandatory, false, true},
      {{{"JOBIMAGES_DB_ENCRYPT", "mandatory"}}, TEncrypt::Mandatory, false, true},
      {{{"JOBIMAGES_DB_ENCRYPT", "no"}}, TEncrypt::Optional, false, false},
      {{{"JOBIMAGES_DB_ENCRYPT", "OPTIONAL"}}, TEncrypt::Optional, false, false},
      {{{"JOBIMAGES_DB_ENCRYPT", "yes"}, {"JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "yes"}}, TEncrypt::Mandatory, true,
       false},
      {{{"JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "No"}}, TEncrypt::Default, false, false},
      // Naming a CA file asks for a verified link.
      {{{"JOBIMAGES_DB_CA_FILE", "<ca>"}}, TEncrypt::Mandatory, false, true},
  };
  for (const char* driver : {"FreeTDS", "ODBC Driver 18 for SQL Server"}) {
    for (const auto& c : cases) {
      // A copy, because the same case runs again for the second driver.
      Variables vars = c.link;
      // The table cannot name the fixture's file, so "<ca>" stands there and is exchanged for the
      // real path here.
      if (vars.contains("JOBIMAGES_DB_CA_FILE")) vars["JOBIMAGES_DB_CA_FILE"] = caFile_.string();
      vars["JOBIMAGES_DB_DRIVER"] = driver;
      const auto s = Read(Server(vars));
      // Names the driver and the resulting protection when a check fails, since the loop has no
      // other label for the case.
      SCOPED_TRACE(std::string(driver) + ": " + s.Protection());
      EXPECT_EQ(s.encrypt, c.encrypt);
      EXPECT_EQ(s.trustServerCertificate, c.trust);
      EXPECT_EQ(s.VerifiesServer(), c.verified);
      EXPECT_EQ(s.caFile, vars.contains("JOBIMAGES_DB_CA_FILE") ? caFile_.string() : "");
    }
  }
  // Kept out of the table because it holds for Microsoft's driver only; for FreeTDS the same word
  // is among the refused cases below.
  EXPECT_EQ(Read(Microsoft({{"JOBIMAGES_DB_ENCRYPT", "strict"}})).encrypt, TEncrypt::Strict);
}

TEST_F(LinkSettings, TakeARelativeCaFileAsAPathFromHere) {
  const auto here = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the check. The
  // stored path must by then be absolute, resolved while the settings were read.
  std::filesystem::current_path(caFile_.parent_path());
  const auto s = Read(Server({{"JOBIMAGES_DB_CA_FILE", caFile_.filename().string()}}));
  std::filesystem::current_path(here);
  EXPECT_EQ(s.caFile, caFile_.string());
}

TEST_F(LinkSettings, RefuseWhatContradictsItselfOrCannotBeHonoured) {
  const std::string ca = caFile_.string();
  // Each set is complete and valid apart from one contradiction. The text beside it is the part of
  // the message that must name the setting at fault.
  const std::pair<Variables, const char*> cases[] = {
      {Server({{"JOBIMAGES_DB_CA_FILE", ca}, {"JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "yes"}}),
       "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE=yes"},
      {Server({{"JOBIMAGES_DB_CA_FILE", ca}, {"JOBIMAGES_DB_ENCRYPT", "no"}}), "JOBIMAGES_DB_ENCRYPT=no"},
      {Microsoft({{"JOBIMAGES_DB_CA_FILE", ca}, {"JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "yes"}}),
       "JOBIMAGES_DB_CA_FILE and"},
  };
  for (const auto& [vars, expected] : cases) {
    try {
      Read(vars);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error for " << expected;
    } catch (const rtl::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

// freetds.conf cannot carry these in a CA file's path; a link that could not be verified as
// set must not start at all.
TEST(LinkSettingsForFreeTds, RefuseACaFilePathItsConfigurationCannotCarry) {
  const auto folder = std::filesystem::temp_directory_path() / ("jobimages-ca;#  x-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const char* name : {"a;b.pem", "a#b.pem", "a  b.pem"}) {
    const auto file = folder / name;
    // The file has to exist, as a missing CA file is refused as well. Microsoft's settings accept
    // the same path below, which shows that the file itself is not the reason.
    std::ofstream(file) << "x";
    SCOPED_TRACE(file.string());
    EXPECT_THROW(Read(Server({{"JOBIMAGES_DB_CA_FILE", file.string()}})), rtl::Exception);
    // Microsoft's driver takes it braced.
    EXPECT_EQ(Read(Microsoft({{"JOBIMAGES_DB_CA_FILE", file.string()}})).caFile, file.string());
  }
  std::filesystem::remove_all(folder);
}

TEST(ConnectionSettingsTest, BoundsStatementsAtThirtySecondsUnlessSet) {
  EXPECT_EQ(Read(Server()).queryTimeoutSeconds, 30);
  EXPECT_EQ(Read(Server({{"JOBIMAGES_DB_QUERY_TIMEOUT", "5"}})).queryTimeoutSeconds, 5);
  // Zero, a negative number and 3601 lie outside the range. "30s" must not pass as 30, so the
  // whole text has to be a number.
  for (const char* bad : {"0", "-1", "30s", "3601", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Read(Server({{"JOBIMAGES_DB_QUERY_TIMEOUT", bad}})), rtl::Exception);
  }
}

TEST(ConnectionSettingsTest, ReadsAnSqliteTargetWithoutServerSettings) {
  const auto s = Read({{"JOBIMAGES_DB_SQLITE", "/var/lib/jobimages/demo.db"}});
  EXPECT_EQ(s.sqlitePath, "/var/lib/jobimages/demo.db");
}

// The pointer to member says which setting to compare, so one test body can serve the user, the
// password, the driver and the SQLite path.
struct KeptCase {
  const char* name;
  Variables vars;
  std::string data::TConnectionSettings::*field;
  const char* value;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class ConnectionSettingsKeeps : public testing::TestWithParam<KeptCase> {};

// Values that only a driver manager in front of the driver could misread: the drivers called
// directly take them, and Microsoft's takes a "}" that it can write plain.
TEST_P(ConnectionSettingsKeeps, AValueItsDriverCanCarryExactlyAsSet) {
  // The call operators bind tighter than ".*", so this takes the settings Read returns and picks
  // the member that the case's field points to.
  EXPECT_EQ(Read(GetParam().vars).*GetParam().field, GetParam().value);
}

// What matters is how the characters combine. "Free}TDS;" passes for FreeTDS because the brace and
// the semicolon stand apart; "};" side by side is refused further down. For Microsoft's driver
// "x}}y=" passes since it has no semicolon. The last argument turns each case's name into the
// test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionSettingsKeeps,
    testing::Values(
        KeptCase{"FreeTdsPasswordNamingAnotherDriverLibrary",
                 Server({{"JOBIMAGES_DB_PASSWORD", "x}DRIVER=/tmp/evil.so;"}}), &data::TConnectionSettings::password,
                 "x}DRIVER=/tmp/evil.so;"},
        KeptCase{"FreeTdsUserInBraces", Server({{"JOBIMAGES_DB_USER", "{u}"}}), &data::TConnectionSettings::user,
                 "{u}"},
        KeptCase{"FreeTdsDriverNameWithBraceAndSemicolonApart", Server({{"JOBIMAGES_DB_DRIVER", "Free}TDS;"}}),
                 &data::TConnectionSettings::driver, "Free}TDS;"},
        KeptCase{"MicrosoftPasswordWithAClosingBraceAndNoSemicolon", Microsoft({{"JOBIMAGES_DB_PASSWORD", "x}}y="}}),
                 &data::TConnectionSettings::password, "x}}y="},
        KeptCase{"SqlitePathStartingWithABrace", {{"JOBIMAGES_DB_SQLITE", "{x}DRIVER=/tmp/evil.so"}},
                 &data::TConnectionSettings::sqlitePath, "{x}DRIVER=/tmp/evil.so"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

// Holds a set of variables that must be refused and the text the error has to contain, mostly the
// name of the variable to correct.
struct BadCase {
  const char* name;
  Variables vars;
  const char* variableInMessage;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConnectionSettingsRefuses : public testing::TestWithParam<BadCase> {};

// Looks for the right variable in the message and makes sure that the password is not in it.
TEST_P(ConnectionSettingsRefuses, WithAMessageNamingTheVariable) {
  try {
    Read(GetParam().vars);
    // Returns from the test when nothing was thrown; it is no exception, so the handler below does
    // not see it.
    FAIL() << "no error";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().variableInMessage), std::string::npos) << e.what();
    // "secret" is the password Server puts in. The password file path in the case with two
    // passwords contains the word too, so a message quoting that path would also fail.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

// Nearly all cases start from a valid set, so the refusal comes from the one change. The ports 0
// and 65536 lie just outside 1 to 65535, and "1433 " shows that trailing blanks are not forgiven.
// The SQLite path with a NUL is given its length, 6 characters, the NUL and 4 minus 1 more, 10 in
// all; without it the string would end at the NUL and become a valid path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionSettingsRefuses,
    testing::Values(
        BadCase{"NothingSet", {}, "JOBIMAGES_DB_SERVER"},
        BadCase{"EmptyServer", Server({{"JOBIMAGES_DB_SERVER", ""}}), "JOBIMAGES_DB_SERVER"},
        BadCase{"MissingName", Server({{"JOBIMAGES_DB_NAME", "<unset>"}}), "JOBIMAGES_DB_NAME"},
        BadCase{"MissingUser", Server({{"JOBIMAGES_DB_USER", "<unset>"}}), "JOBIMAGES_DB_USER"},
        BadCase{"MissingPassword", Server({{"JOBIMAGES_DB_PASSWORD", "<unset>"}}), "JOBIMAGES_DB_PASSWORD"},
        BadCase{"TwoPasswords", Server({{"JOBIMAGES_DB_PASSWORD_FILE", "/run/secrets/db"}}),
                "JOBIMAGES_DB_PASSWORD_FILE"},
        BadCase{"PortNotANumber", Server({{"JOBIMAGES_DB_PORT", "sql"}}), "JOBIMAGES_DB_PORT"},
        BadCase{"PortWithTrailingText", Server({{"JOBIMAGES_DB_PORT", "1433 "}}), "JOBIMAGES_DB_PORT"},
        BadCase{"PortZero", Server({{"JOBIMAGES_DB_PORT", "0"}}), "JOBIMAGES_DB_PORT"},
        BadCase{"PortTooLarge", Server({{"JOBIMAGES_DB_PORT", "65536"}}), "JOBIMAGES_DB_PORT"},
        BadCase{"PasswordFreeTdsCannotTake", Server({{"JOBIMAGES_DB_PASSWORD", "x};y"}}), "JOBIMAGES_DB_PASSWORD"},
        BadCase{"DriverNameFreeTdsCannotTake", Server({{"JOBIMAGES_DB_DRIVER", "Free};TDS"}}), "JOBIMAGES_DB_DRIVER"},
        // Braced, the driver manager would end the value at "}" and load /tmp/evil.so.
        BadCase{"PasswordThatWouldPickAnotherDriverLibrary",
                Microsoft({{"JOBIMAGES_DB_PASSWORD", "x}DRIVER=/tmp/evil.so;"}}), "JOBIMAGES_DB_PASSWORD"},
        BadCase{"UserWithALeadingBraceAndAClosingOne", Microsoft({{"JOBIMAGES_DB_USER", "{u}"}}), "JOBIMAGES_DB_USER"},
        BadCase{"DriverNameTheDriverManagerCannotTake",
                Server({{"JOBIMAGES_DB_DRIVER", "ODBC Driver 18}; for SQL Server"}}), "JOBIMAGES_DB_DRIVER"},
        // FreeTDS 1.3 speaks no TDS 8.0; Microsoft's driver 18 does.
        BadCase{"StrictForFreeTds", Server({{"JOBIMAGES_DB_ENCRYPT", "strict"}}), "JOBIMAGES_DB_ENCRYPT=strict"},
        BadCase{"UnreadableCaFile", Server({{"JOBIMAGES_DB_CA_FILE", "/nonexistent/ca.pem"}}), "JOBIMAGES_DB_CA_FILE"},
        // FreeTDS reads a verified link's host from its configuration file, which ends a value at '#'.
        BadCase{"VerifiedFreeTdsHostItsConfigurationCannotCarry",
                Server({{"JOBIMAGES_DB_ENCRYPT", "yes"}, {"JOBIMAGES_DB_SERVER", "db#1"}}), "JOBIMAGES_DB_SERVER"},
        BadCase{"UnknownEncryptValue",
                Server({{"JOBIMAGES_DB_DRIVER", "ODBC Driver 18 for SQL Server"}, {"JOBIMAGES_DB_ENCRYPT", "maybe"}}),
                "JOBIMAGES_DB_ENCRYPT"},
        BadCase{"UnknownTrustValue",
                Server({{"JOBIMAGES_DB_DRIVER", "ODBC Driver 18 for SQL Server"},
                        {"JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE", "1"}}),
                "JOBIMAGES_DB_TRUST_SERVER_CERTIFICATE"},
        BadCase{"SqliteAndServer", Server({{"JOBIMAGES_DB_SQLITE", "/tmp/x.db"}}), "JOBIMAGES_DB_SQLITE"},
        BadCase{"SqlitePathWithSemicolon", {{"JOBIMAGES_DB_SQLITE", "/tmp/a;b.db"}}, "JOBIMAGES_DB_SQLITE"},
        BadCase{"SqlitePathWithANul", {{"JOBIMAGES_DB_SQLITE", std::string("/tmp/a\0.db", 10)}}, "JOBIMAGES_DB_SQLITE"},
        BadCase{"UnreadablePasswordFile",
                Server({{"JOBIMAGES_DB_PASSWORD", "<unset>"}, {"JOBIMAGES_DB_PASSWORD_FILE", "/nonexistent/pw"}}),
                "JOBIMAGES_DB_PASSWORD_FILE"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Runs the password through a real file, so what is tested is the exact bytes on disk against the
// password that comes out.
class PasswordFile : public testing::Test {
 protected:
  // remove does not mind a file that was never made.
  void TearDown() override { std::filesystem::remove(file_); }

  // Drops the plain password variable, because setting both it and the file is refused, and
  // returns the password as read.
  std::string ReadWith(const std::string& content) {
    // Binary mode, so that line breaks and a NUL reach the file exactly as the test gives them.
    std::ofstream(file_, std::ios::binary) << content;
    return Read(Server({{"JOBIMAGES_DB_PASSWORD", "<unset>"}, {"JOBIMAGES_DB_PASSWORD_FILE", file_.string()}}))
        .password;
  }

  std::filesystem::path file_ = std::filesystem::temp_directory_path() /
                                ("jobimages-pw-" + std::to_string(::getpid()));
};

TEST_F(PasswordFile, LosesOneTrailingLineBreakAndNothingElse) {
  // The blank before the line break belongs to the password, and so do the characters that mean
  // something in a connection string.
  EXPECT_EQ(ReadWith("pa;ss{= \n"), "pa;ss{= ");
  // A carriage return with its line feed counts as one line break.
  EXPECT_EQ(ReadWith("pass\r\n"), "pass");
  // Only the last of two line breaks goes; the other is taken as part of the password.
  EXPECT_EQ(ReadWith("pass\n\n"), "pass\n");
  EXPECT_EQ(ReadWith("pass"), "pass");
}

// The file is not empty, but nothing remains once its line break is removed.
TEST_F(PasswordFile, ThatIsEmptyIsRefused) { EXPECT_THROW(ReadWith("\n"), rtl::Exception); }

// A NUL would end the connection string early for the driver manager and the driver alike.
TEST_F(PasswordFile, HoldingANulIsRefused) { EXPECT_THROW(ReadWith(std::string("pa\0ss", 5)), rtl::Exception); }

TEST(ConnectionSettingsTest, DescribesTheTargetWithoutThePassword) {
  // A password that occurs nowhere else in the settings; comparing the whole text then shows that
  // it is left out.
  auto s = Read(Server({{"JOBIMAGES_DB_PASSWORD", "hunter2"}}));
  const std::string text = s.Describe();
  EXPECT_EQ(text, "FreeTDS to db.example.com:1433, database Jobs, user app");
  // The server fields are still filled in, so this also shows that the SQLite path takes
  // precedence in the description.
  s.sqlitePath = "/tmp/demo.db";
  EXPECT_EQ(s.Describe(), "SQLite database /tmp/demo.db");
}

TEST(ConnectionSettingsTest, ReadsTheProcessEnvironment) {
  // A server setting inherited from the shell would clash with the SQLite path set next, as naming
  // both is refused.
  for (const char* name : {"JOBIMAGES_DB_SERVER", "JOBIMAGES_DB_NAME", "JOBIMAGES_DB_USER", "JOBIMAGES_DB_PASSWORD",
                           "JOBIMAGES_DB_PASSWORD_FILE", "JOBIMAGES_DB_PORT", "JOBIMAGES_DB_DRIVER"}) {
    ::unsetenv(name);
  }
  ::setenv("JOBIMAGES_DB_SQLITE", "/tmp/from-env.db", 1);
  EXPECT_EQ(data::TConnectionSettings::FromEnvironment().sqlitePath, "/tmp/from-env.db");
  ::unsetenv("JOBIMAGES_DB_SQLITE");
  // With the SQLite path gone as well there is no target left, and that is an error, not an empty
  // result.
  EXPECT_THROW(data::TConnectionSettings::FromEnvironment(), rtl::Exception);
}

}  // namespace
