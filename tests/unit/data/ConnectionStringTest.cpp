/*
 * Checks the text that ConnectionString() builds from a TConnectionSettings for three targets:
 * FreeTDS, Microsoft's driver and a SQLite file. Small builder functions fill in the settings, and
 * two tables feed them to parameterised tests: one compares the whole text, the other expects an
 * exception that names the key at fault. The tests after the tables cover what a single string
 * cannot show, namely the configuration section written for a verified FreeTDS link and the
 * recognition of a driver by its name. That section is looked up through FREETDSCONF, and only
 * after ConnectionString() has run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"

namespace {

// Leaves port and encryption at the defaults of the settings type. The PORT={1433} and
// Encryption={request} expected below therefore come from those defaults, and changing them breaks
// these cases.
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
  // Compared as a whole, so the order of the keys and the final semicolon count as much as the
  // values.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConnectionString : public testing::TestWithParam<Case> {};

TEST_P(ConnectionString, IsBuiltWithEveryValueQuotedAndEndsInASemicolon) {
  EXPECT_EQ(GetParam().settings.ConnectionString(), GetParam().expected);
}

using data::TEncrypt;

// Port 14330 differs from the default 1433, so ",14330" in the expected SERVER value proves that
// the setting was used.
data::TConnectionSettings Microsoft(TEncrypt encrypt, bool trust = false, std::string caFile = "") {
  auto s = Server("secret", "ODBC Driver 18 for SQL Server");
  s.port = 14330;
  s.encrypt = encrypt;
  s.trustServerCertificate = trust;
  s.caFile = std::move(caFile);
  return s;
}

// With TEncrypt::Default nothing follows the password, so an expected string ends right after PWD.
data::TConnectionSettings MicrosoftWithPassword(std::string password) {
  auto s = Microsoft(TEncrypt::Default);
  s.password = std::move(password);
  return s;
}

// The pair decides the outcome: Optional asks with "request", Mandatory with trust demands
// "require", and Mandatory without trust makes a verified link, which takes a configuration
// section instead of a plain SERVER.
data::TConnectionSettings FreeTds(TEncrypt encrypt, bool trust) {
  auto s = Server("secret");
  s.encrypt = encrypt;
  s.trustServerCertificate = trust;
  return s;
}

// Setting sqlitePath alone is enough to select the SQLite3 driver. The "=" in the default path
// shows that it goes in unchanged.
data::TConnectionSettings Sqlite(std::string path = "/var/lib/jobimages/jobs=1.db") {
  data::TConnectionSettings s;
  s.sqlitePath = std::move(path);
  return s;
}

constexpr const char* kFreeTdsHead = "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};";
// "request" fits both Default and Optional encryption. The case that needs "require" spells out
// its whole string instead of using this tail.
constexpr const char* kFreeTdsTail = "TDS_Version={7.4};ClientCharset={UTF-8};Encryption={request};";
constexpr const char* kMicrosoftHead =
    "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db.example.com,14330};DATABASE={Jobs};UID={app};";

// The argument is the complete "PWD=...;" piece with its key and quoting, because the quoting is
// the very thing under test.
std::string FreeTdsString(const std::string& pwd) { return kFreeTdsHead + pwd + kFreeTdsTail; }
std::string MicrosoftString(const std::string& rest) { return kMicrosoftHead + rest; }

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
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
        // Encryption the driver cannot be asked for is not left to a server that may not offer it.
        Case{"FreeTdsRequiresEncryptionWhenTrustedWithoutACaFile", FreeTds(TEncrypt::Mandatory, true),
             "DRIVER={FreeTDS};SERVER={db.example.com};PORT={1433};DATABASE={Jobs};UID={app};PWD={secret};"
             "TDS_Version={7.4};ClientCharset={UTF-8};Encryption={require};"},
        Case{"FreeTdsOptionalEncryptionIsARequest", FreeTds(TEncrypt::Optional, false), FreeTdsString("PWD={secret};")},
        Case{"MicrosoftDriverTakesHostAndPortInServer", Microsoft(TEncrypt::Mandatory),
             MicrosoftString("PWD={secret};Encrypt={yes};")},
        Case{"MicrosoftDriverSpellsEachEncryptionItsWay", Microsoft(TEncrypt::Optional, true),
             MicrosoftString("PWD={secret};Encrypt={no};TrustServerCertificate={yes};")},
        Case{"MicrosoftDriverStrictWithTheServersOwnCertificate",
             Microsoft(TEncrypt::Strict, false, "/etc/jobimages/sql01.pem"),
             MicrosoftString("PWD={secret};Encrypt={strict};ServerCertificate={/etc/jobimages/sql01.pem};")},
        Case{"MicrosoftDriverLeavesUnsetSwitchesToItsDefaults", Microsoft(TEncrypt::Default),
             MicrosoftString("PWD={secret};")},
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
  // What the message must contain. This is mostly the key, but a SQLite path with a semicolon is
  // reported as "SQLite path" and one with a NUL as "DATABASE".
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
    // Reached only if no exception came. ADD_FAILURE records the failure without throwing, so the
    // handler below is not entered.
    ADD_FAILURE() << "no error, made " << text;
  } catch (const rtl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().keyInMessage), std::string::npos) << e.what();
    // Searching for empty text succeeds at position 0, so without this guard the cases that give
    // no secret would fail.
    if (!GetParam().secret.empty()) {
      EXPECT_EQ(std::string(e.what()).find(GetParam().secret), std::string::npos) << e.what();
    }
  }
}

// Changes one text field, chosen by a pointer to member, in its own copy of the settings. One
// helper thus serves user, server, driver and caFile.
data::TConnectionSettings With(data::TConnectionSettings s, std::string data::TConnectionSettings::*field,
                               std::string value) {
  s.*field = std::move(value);
  return s;
}

using S = data::TConnectionSettings;
// The length has to be given: built from the literal alone, the string would stop at the NUL and
// hold just "pa" instead of all 5 characters.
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
        Refusal{"MicrosoftCaFileWithClosingBraceAndSemicolon",
                With(Microsoft(TEncrypt::Mandatory), &S::caFile, "/etc/{ca};x.pem"), "ServerCertificate", ""},
        Refusal{"SqlitePathWithASemicolon", Sqlite("/tmp/a;DRIVER=x.db"), "SQLite path", ""},
        Refusal{"SqlitePathWithANul", Sqlite(std::string("/tmp/a\0.db", 10)), "DATABASE", ""}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Stream-buffer iterators keep tabs and line ends, which the section check depends on. A file that
// cannot be opened gives empty text.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FreeTDS 1.3 reads a CA file and the host-name check only from freetds.conf: a verified
// link names a section of the process's own file, which FREETDSCONF points FreeTDS at.
TEST(ConnectionStringTest, VerifiedFreeTdsLinkNamesASectionHoldingItsCaFileAndHostCheck) {
  // Mandatory encryption without trust is what calls for verification, and so for a section.
  auto s = FreeTds(TEncrypt::Mandatory, false);
  s.caFile = "/etc/jobimages/sql-root.pem";
  const std::string text = s.ConnectionString();
  const std::string head = "DRIVER={FreeTDS};SERVERNAME={";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The section name runs from the end of head to the next "};". With head 29 characters long, it
  // starts at index 29, and end + 2 is where the PORT key begins.
  const std::size_t end = text.find("};", head.size());
  const std::string section = text.substr(head.size(), end - head.size());
  EXPECT_EQ(text.substr(end + 2), std::string("PORT={1433};DATABASE={Jobs};UID={app};PWD={secret};") +
                                                  "TDS_Version={7.4};ClientCharset={UTF-8};Encryption={require};");
  // Read after ConnectionString(), since the section must be in the file by then. A null result
  // has to stop the test here, because making a std::string from it is undefined.
  const char* conf = std::getenv("FREETDSCONF");
  ASSERT_NE(conf, nullptr);
  const std::string file = FileText(conf);
  // Searched as one block, so the lines must follow each other in this order, tabs included, while
  // other sections may stand before or after it.
  EXPECT_NE(file.find("[" + section + "]\n\thost = db.example.com\n\tport = 1433\n\tencryption = require\n"
                      "\tca file = /etc/jobimages/sql-root.pem\n\tcheck certificate hostname = yes\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("secret"), std::string::npos) << "the password is no part of the file";
  // The same target keeps its section; the system's store is FreeTDS's word "system".
  EXPECT_EQ(s.ConnectionString(), text);
  // Another CA choice is another target and needs another section. The "}" added to the search
  // ends the name, so an old name "x1" would not be found in a new "x12".
  s.caFile.clear();
  EXPECT_EQ(s.ConnectionString().find(section + "}"), std::string::npos);
  EXPECT_NE(FileText(conf).find("\tca file = system\n"), std::string::npos);
}

// Letter case does not matter, but the name must be more than "SQL Server". The answer decides
// between the two ways of writing server, port and encryption tested above.
TEST(ConnectionStringTest, RecognisesMicrosoftsDriverByNameOnly) {
  EXPECT_TRUE(Server("", "ODBC Driver 18 for SQL Server").UsesMicrosoftDriver());
  EXPECT_TRUE(Server("", "odbc driver 17 for sql server").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "FreeTDS").UsesMicrosoftDriver());
  EXPECT_FALSE(Server("", "SQL Server").UsesMicrosoftDriver());
}

}  // namespace
