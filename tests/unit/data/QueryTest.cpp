// The data layer over both databases the page can use: the SQLite file through the SQLite
// driver, and SQL Server's protocol through FreeTDS against the TDS test server, which
// answers from a copy of the same fixture. One table of cases runs on each.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "rtl/SysUtils.h"
#include "data/TDataStats.h"
#include "data/TUniQuery.h"
#include "TdsServer.h"

namespace {

using lookups::kJobLookup;
using lookups::kPersonLookup;

struct Backend {
  const char* name;
  bool overTds;
  const char* missingTableText;  // the server's words for "select * from nosuch"
  const char* refusedText;       // its words for a refused connect (a missing file, a wrong password)
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Each test gets a new fixture. Its members are built in the order declared and destroyed in
// reverse, and that order matters: the TDS server needs the database's path, the connection needs
// Settings(), and the query needs the connection.
class DataLayer : public testing::TestWithParam<Backend> {
 protected:
  // Reads tds_ and db_, so it may be called only once both are built, which is why connection_
  // comes after them.
  data::TConnectionSettings Settings() const { return tds_ ? tds_->settings() : db_.settings(); }

  // Runs "select :v as r, length(:v) as n" with v set to value.
  const data::TUniField& Echo(const std::string& value) {
    // The marker stands twice but is one parameter, so a single AsString() fills both places.
    // Column n stays readable through query_ after the call, until the query is run again or
    // closed.
    query_.SetSQL("select :v as r, length(:v) as n");
    query_.ParamByName("v").AsString(value);
    query_.Open();
    return query_.FieldByName("r");
  }

  test_support::FixtureDatabase db_;
  // Null on the SQLite run, which is how Settings() tells the two databases apart.
  std::unique_ptr<test_support::TdsServer> tds_ =
      GetParam().overTds ? std::make_unique<test_support::TdsServer>(db_.path().string()) : nullptr;
  data::TUniConnection connection_{Settings()};
  data::TUniQuery query_{connection_};
};

INSTANTIATE_TEST_SUITE_P(Databases, DataLayer,
                         testing::Values(Backend{"Sqlite", false, "no such table: nosuch", "connect failed"},
                                         Backend{"SqlServerOverTds", true, "Invalid object name 'nosuch'.",
                                                 "Login failed for user 'jobimages'."}),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

TEST_P(DataLayer, PersonLookupReadsExactlyTheMatchingRowsWithNullsAndUnicodeNames) {
  // For several rows, such as Bob's two, the fields checked are those of the first row. For none,
  // text reads as empty and numbers as 0.
  struct Case {
    const char* user;
    const char* pass;
    int rows;
    const char* first;
    const char* last;
    int company;
    int person;
  };
  // Set once for all cases: closing, setting new values and opening again reuses the statement.
  // The mixed case in "PASS" and "E_LAST" also checks that parameters and columns are found
  // whatever their letter case.
  query_.SetSQL(kPersonLookup);
  for (const Case& c : {Case{"ann@example.com", "secret1", 1, "Ann", "Archer", 10, 1},
                        Case{"bob@example.com", "secret2", 2, "Bob", "Baker", 20, 2},
                        Case{"cy@example.com", "secret3", 1, "", "Cole", 30, 3},
                        Case{"zoe@example.com", "secret4", 1, "Zoë", "Ångström", 40, 4},
                        Case{"ken@example.com", "secret5", 1, "渡辺", "健", 50, 5},
                        Case{"User Name", "", 1, "Default", "User", 60, 6},
                        Case{"ann@example.com", "wrong", 0, "", "", 0, 0},
                        Case{"' or 1=1 --", "x", 0, "", "", 0, 0},
                        Case{"ann@example.com", "' or '1'='1", 0, "", "", 0, 0},
                        Case{"nolink@example.com", "secret7", 0, "", "", 0, 0}}) {
    // Names the case in a failure message, since all of them share the lines below.
    SCOPED_TRACE(std::string(c.user) + " / " + c.pass);
    query_.Close();
    query_.ParamByName("Username").AsString(c.user);
    query_.ParamByName("PASS").AsString(c.pass);
    query_.Open();
    // ASSERT leaves the whole test, so after a wrong row count the remaining cases do not run.
    ASSERT_EQ(query_.RecordCount(), c.rows);
    EXPECT_EQ(query_.FieldByName("e_first").AsString(), c.first);
    EXPECT_EQ(query_.FieldByName("E_LAST").AsString(), c.last);
    EXPECT_EQ(query_.FieldByName("company_id").AsInteger(), c.company);
    EXPECT_EQ(query_.FieldByName("RESPPERSON_ID").AsInteger(), c.person);
  }
}

// "Ann" cannot be read as a number and must throw instead of quietly giving 0, the value reserved
// for null and for a result without rows.
TEST_P(DataLayer, TextThatIsNoNumberIsAConversionErrorWhenReadAsInteger) {
  query_.SetSQL(kPersonLookup);
  query_.ParamByName("username").AsString("ann@example.com");
  query_.ParamByName("pass").AsString("secret1");
  query_.Open();
  EXPECT_THROW(query_.FieldByName("E_First").AsInteger(), rtl::EConvertError);
}

TEST_P(DataLayer, JobLookupAnswersWithTheCustomerOrNothing) {
  struct Case {
    std::int32_t jobno;
    int rows;
    const char* company;
  };
  query_.SetSQL(kJobLookup);
  // Covers the largest 32-bit value and a negative number that has a job, then three numbers
  // without one, where the company must read as empty text.
  for (const auto& c : {Case{5, 1, "Acme Haulage Ltd"}, Case{42, 1, "Café Müller & Söhne"},
                        Case{2147483647, 1, "Max Int Movers"}, Case{-7, 1, "Acme Haulage Ltd"},
                        Case{77, 0, ""}, Case{1234, 0, ""}, Case{0, 0, ""}}) {
    SCOPED_TRACE(c.jobno);
    query_.Close();
    query_.ParamByName("jobno").AsInteger(c.jobno);
    query_.Open();
    EXPECT_EQ(query_.RecordCount(), c.rows);
    EXPECT_EQ(query_.FieldByName("N_Company").AsString(), c.company);
  }
}

// One null comes from a table column and the other from a bare null in the select list, which has
// no column type to go by.
TEST_P(DataLayer, NullReadsAsEmptyTextAndZero) {
  query_.SetSQL("select E_First, null as n from respperson where respperson_id = 3");
  query_.Open();
  const auto& first = query_.FieldByName("E_First");
  EXPECT_TRUE(first.IsNull());
  EXPECT_EQ(first.AsString(), "");
  EXPECT_EQ(query_.FieldByName("n").AsInteger(), 0);
}

// With no row to read, a column of the result counts as null while an unknown name still throws,
// so a misspelt column is not mistaken for missing data.
TEST_P(DataLayer, AResultWithoutRowsStillKnowsItsColumns) {
  query_.SetSQL(kJobLookup);
  query_.ParamByName("Jobno").AsInteger(77);
  query_.Open();
  EXPECT_EQ(query_.RecordCount(), 0);
  EXPECT_TRUE(query_.FieldByName("customer_id").IsNull());
  EXPECT_THROW(query_.FieldByName("no_such_column"), rtl::EDatabaseError);
}

TEST_P(DataLayer, TextRoundTripsExactlyAsParameterAndColumn) {
  struct Case {
    std::string text;
    // Neither bytes nor UTF-16 units: "渡辺 健" is 10 bytes but counts 4, and the camera sign is 4
    // bytes or two units but counts 1, which makes 23 for its text.
    int characters;  // as the database counts them: a surrogate pair is one
  };
  for (const Case& c : {Case{"Zoë Ångström", 12}, Case{"渡辺 健", 4}, Case{"emoji 📷 outside the BMP", 23},
                        Case{"a'b\"c;--", 8}, Case{std::string(3000, 'x') + "é", 3001}}) {
    // Cuts by bytes, and only the 3000-letter case is longer than 40, so no multi-byte character
    // is split.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Echo(c.text).AsString(), c.text);
    // Reads the result that Echo() has just opened, so it must come after that call.
    EXPECT_EQ(query_.FieldByName("n").AsInteger(), c.characters);
  }
  // AsString() gives empty text for null too, so only IsNull() can show that the empty value
  // arrived as text.
  EXPECT_FALSE(Echo("").IsNull());
}

TEST_P(DataLayer, IntegerParametersKeepTheirFullRange) {
  query_.SetSQL("select :n as r");
  for (std::int32_t n : {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()}) {
    query_.ParamByName("N").AsInteger(n);
    // Opened again without Close(), so Open() must run the statement afresh. If it kept the
    // earlier result, the second round would read -2147483648 instead of 0.
    query_.Open();
    EXPECT_EQ(query_.FieldByName("r").AsInteger(), n);
  }
}

TEST_P(DataLayer, MarkersInQuotesAndCommentsAreText) {
  query_.SetSQL("  \r\n select ':quoted' as q, \":x\" as \":y\", :v as a, :V as b -- :comment\n  ");
  // Blanks and line ends around the statement are trimmed, while the markers and the comment
  // inside it stay as written.
  EXPECT_EQ(query_.SQL(), "select ':quoted' as q, \":x\" as \":y\", :v as a, :V as b -- :comment");
  EXPECT_THROW(query_.ParamByName("quoted"), rtl::EDatabaseError);
  EXPECT_THROW(query_.ParamByName("comment"), rtl::EDatabaseError);
  // One value serves both :v and :V, because names that differ only in letter case are the same
  // parameter.
  query_.ParamByName("v").AsString("same");
  query_.Open();
  EXPECT_EQ(query_.FieldByName("q").AsString(), ":quoted");
  EXPECT_EQ(query_.FieldByName(":y").AsString(), ":x");
  EXPECT_EQ(query_.FieldByName("a").AsString(), "same");
  EXPECT_EQ(query_.FieldByName("b").AsString(), "same");
}

// "user" is only the beginning of Username, so a match by prefix would wrongly accept it.
TEST_P(DataLayer, AParameterIsFoundByItsWholeNameOnly) {
  query_.SetSQL(kPersonLookup);
  EXPECT_THROW(query_.ParamByName("user"), rtl::EDatabaseError);
  EXPECT_NO_THROW(query_.ParamByName("USERNAME"));
}

TEST_P(DataLayer, AStatementTheDatabaseRejectsFailsWithItsTextAndTheConnectionCarriesOn) {
  // The counters in TDataStats are shared by the whole process, so the tests compare them with an
  // earlier reading and not with fixed numbers.
  const auto failures = data::TDataStats::queryFailures.load();
  query_.SetSQL("select * from nosuch where a = :a");
  query_.ParamByName("a").AsInteger(1);
  try {
    query_.Open();
    FAIL() << "no error";
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().missingTableText), std::string::npos) << e.what();
  }
  EXPECT_FALSE(query_.Active());
  EXPECT_EQ(data::TDataStats::queryFailures.load(), failures + 1);
  // An error in a statement leaves the connection open, unlike a dropped link, which
  // FreeTdsLinkTest expects to be closed. The Echo() below proves that it still works.
  EXPECT_TRUE(connection_.Connected());
  EXPECT_EQ(Echo("still here").AsString(), "still here");
}

TEST_P(DataLayer, CloseIsIdempotentAndEndsTheResult) {
  query_.SetSQL("select 1 as one");
  // Closing a query that was not opened yet must do no harm.
  query_.Close();
  query_.Open();
  EXPECT_TRUE(query_.Active());
  query_.Close();
  query_.Close();
  EXPECT_FALSE(query_.Active());
  EXPECT_EQ(query_.RecordCount(), 0);
  // A closed query has no columns at all, so even a correct name throws. A result without rows
  // differs: its columns can still be asked for.
  EXPECT_THROW(query_.FieldByName("one"), rtl::EDatabaseError);
  query_.Open();
  EXPECT_EQ(query_.FieldByName("one").AsInteger(), 1);
}

TEST_P(DataLayer, TwoOpenResultsShareOneConnectionThatCountsAsOpenUntilClosed) {
  // Read before connecting. Building a TUniConnection does not open it, so the count rises by one
  // only at SetConnected(true).
  const auto open = data::TDataStats::openConnections.load();
  data::TUniQuery other(connection_);
  other.SetSQL(kJobLookup);
  other.ParamByName("jobno").AsInteger(31);
  connection_.SetConnected(true);
  // Connecting while connected changes nothing, so the count still rises by just one.
  connection_.SetConnected(true);
  EXPECT_EQ(data::TDataStats::openConnections.load(), open + 1);
  other.Open();
  EXPECT_EQ(Echo("second").AsString(), "second");
  // Closing and reopening one query while the other holds its result must leave the connection in
  // place, and ConnectCount() staying at 1 confirms it.
  other.Close();
  other.Open();
  EXPECT_EQ(other.FieldByName("n_company").AsString(), "Hexadecimal Freight");
  EXPECT_EQ(connection_.ConnectCount(), 1);
  connection_.SetConnected(false);
  connection_.SetConnected(false);
  EXPECT_FALSE(connection_.Connected());
  EXPECT_EQ(data::TDataStats::openConnections.load(), open);
  connection_.SetConnected(true);
  // ConnectCount() adds up the successful connects over the object's life, so closing does not
  // reset it and the second connect makes 2.
  EXPECT_EQ(connection_.ConnectCount(), 2);
}

TEST_P(DataLayer, AConnectionOpenedOnOneThreadClosesOnAnother) {
  const auto open = data::TDataStats::openConnections.load();
  auto connection = std::make_unique<data::TUniConnection>(Settings());
  data::TUniQuery query(*connection);
  query.SetSQL(kJobLookup);
  query.ParamByName("jobno").AsInteger(5);
  // Opens the connection by itself, with no SetConnected(true) before it.
  query.Open();
  query.Close();
  std::thread closer([&] { connection.reset(); });
  // Waiting for the thread makes sure that the close has finished before the counter is read.
  closer.join();
  EXPECT_EQ(data::TDataStats::openConnections.load(), open);
  // The process's environment outlives the connection: a new one still works.
  EXPECT_EQ(Echo("after").AsString(), "after");
}

// Each database is refused in its own way: the TDS server by a wrong password, SQLite by a file
// that does not exist. SQLite would otherwise create that file, but its connection string carries
// NoCreat=1.
TEST_P(DataLayer, AFailedConnectLeavesItClosedCountsAndKeepsThePasswordOut) {
  auto settings = Settings();
  if (GetParam().overTds) {
    settings.password = "pw-that-must-not-show";
  } else {
    settings.sqlitePath = (db_.path().parent_path() / "missing.db").string();
  }
  const auto failures = data::TDataStats::connectFailures.load();
  data::TUniConnection connection(settings);
  try {
    connection.SetConnected(true);
    FAIL() << "connected";
  } catch (const rtl::EDatabaseError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().refusedText), std::string::npos) << message;
    EXPECT_EQ(message.find("pw-that-must-not-show"), std::string::npos) << message;
  }
  EXPECT_FALSE(connection.Connected());
  // Only successful connects are counted here. The failed one shows up in connectFailures instead.
  EXPECT_EQ(connection.ConnectCount(), 0);
  EXPECT_EQ(data::TDataStats::connectFailures.load(), failures + 1);
}

TEST(ConnectionTest, ManyThreadsOpenAndCloseConnectionsOfOneEnvironmentAtOnce) {
  // Enough rounds that unguarded changes to the environment's list of connections collide
  // (without the guard, about one run in three hangs on a list that became a loop).
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  test_support::FixtureDatabase db;
  const auto open = data::TDataStats::openConnections.load();
  // Atomic because eight threads add to it. Counting good answers lets the main thread make one
  // check at the end, where 8 * 400 gives 3200.
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // Built anew in each round and closed when the round ends. The query is declared later, so
        // it is destroyed before the connection it uses.
        data::TUniConnection connection(db.settings());
        data::TUniQuery query(connection);
        query.SetSQL(kJobLookup);
        query.ParamByName("jobno").AsInteger(5);
        query.Open();
        if (query.FieldByName("n_company").AsString() == "Acme Haulage Ltd") ++lookups;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lookups.load(), kThreads * kRounds);
  EXPECT_EQ(data::TDataStats::openConnections.load(), open);
}

TEST(ConnectionTest, ADriverThatIsNotInstalledIsAConnectErrorNamingIt) {
  struct Case {
    const char* driver;
    const char* inMessage;
  };
  // FreeTDS-like names are looked up in odbcinst.ini; Microsoft's go through unixODBC.
  for (const auto& c : {Case{"No Such Driver", "No Such Driver"},
                        Case{"ODBC Driver 99 for SQL Server", "ODBC Driver 99 for SQL Server"}}) {
    SCOPED_TRACE(c.driver);
    data::TConnectionSettings settings;
    settings.driver = c.driver;
    settings.server = "127.0.0.1";
    settings.password = "pw-that-must-not-show";
    data::TUniConnection connection(settings);
    try {
      connection.SetConnected(true);
      // ADD_FAILURE lets the loop go on to the second driver, where FAIL would leave the test.
      ADD_FAILURE() << "connected";
    } catch (const rtl::EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
      EXPECT_EQ(message.find("pw-that-must-not-show"), std::string::npos) << message;
    }
    EXPECT_FALSE(connection.Connected());
  }
}

TEST(ConnectionTest, TheCloseHookRunsOnTheClosingThreadForEveryCloseUntilRemoved) {
  test_support::FixtureDatabase db;
  std::vector<std::thread::id> ran;
  // The hook belongs to the class and not to one connection, so it stays in force until it is
  // replaced. It holds ran by reference and must be removed while ran still exists.
  data::TUniConnection::SetCloseHookForTests([&] { ran.push_back(std::this_thread::get_id()); });
  {
    auto connection = std::make_unique<data::TUniConnection>(db.settings());
    connection->SetConnected(true);
    connection->SetConnected(false);
    // The connection was closed above, but connecting is not repeated here.
    std::thread closer([&] { connection.reset(); });
    // Taken before join(), because a joined std::thread no longer has the id of the thread it ran.
    const auto closerId = closer.get_id();
    closer.join();
    // Guards the indexing below. The join() before it also ensures that the other thread's entry
    // is complete.
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], std::this_thread::get_id());
    EXPECT_EQ(ran[1], closerId);
  }
  data::TUniConnection::SetCloseHookForTests(nullptr);
  data::TUniConnection(db.settings()).SetConnected(false);
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
