// The data layer through the real FreeTDS driver, over the wire, against the TDS test
// server answering from the fixture database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "SysUtils.h"
#include "TUniQuery.h"
#include "TdsServer.h"

namespace {

using test_support::FixtureDatabase;
using test_support::TdsServer;
using Clock = std::chrono::steady_clock;

using test_support::kJobLookup;
using test_support::kPersonLookup;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the job lookup for job 5, whose customer is "Acme Haulage Ltd".
std::string CustomerOfJobFive(data::TUniConnection& connection) {
  data::TUniQuery job(connection);
  job.SetSQL(kJobLookup);
  job.ParamByName("Jobno").AsInteger(5);
  job.Open();
  return job.FieldByName("n_company").AsString();
}

class DataLayerOverFreeTds : public ::testing::Test {
 protected:
  FixtureDatabase fixture_;
};

TEST_F(DataLayerOverFreeTds, PersonLookupReadsEveryRowWithNullsAndUnicodeNames) {
  struct Case {
    const char* email;
    const char* pass;
    int rows;
    const char* first;
    const char* last;
    int company;
    int person;
  };
  const std::vector<Case> cases = {
      {"ann@example.com", "secret1", 1, "Ann", "Archer", 10, 1},
      {"bob@example.com", "secret2", 2, "Bob", "Baker", 20, 2},
      {"cy@example.com", "secret3", 1, "", "Cole", 30, 3},
      {"zoe@example.com", "secret4", 1, "Zoë", "Ångström", 40, 4},
      {"ken@example.com", "secret5", 1, "渡辺", "健", 50, 5},
      {"User Name", "", 1, "Default", "User", 60, 6},
      {"ann@example.com", "wrong", 0, "", "", 0, 0},
  };
  TdsServer server(fixture_.path().string());
  data::TUniConnection connection(server.settings());
  connection.SetConnected(true);
  data::TUniQuery person(connection);
  person.SetSQL(kPersonLookup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    person.Close();
    person.ParamByName("Username").AsString(c.email);
    person.ParamByName("Pass").AsString(c.pass);
    person.Open();
    ASSERT_EQ(person.RecordCount(), c.rows);
    EXPECT_EQ(person.FieldByName("E_First").AsString(), c.first);
    EXPECT_EQ(person.FieldByName("e_last").AsString(), c.last);
    EXPECT_EQ(person.FieldByName("company_id").AsInteger(), c.company);
    EXPECT_EQ(person.FieldByName("respperson_id").AsInteger(), c.person);
  }
  EXPECT_EQ(connection.ConnectCount(), 1);
}

TEST_F(DataLayerOverFreeTds, JobLookupBindsAnIntegerJobNumber) {
  struct Case {
    std::int32_t job;
    int rows;
    const char* company;
  };
  const std::vector<Case> cases = {
      {5, 1, "Acme Haulage Ltd"}, {42, 1, "Café Müller & Söhne"}, {2147483647, 1, "Max Int Movers"},
      {-7, 1, "Acme Haulage Ltd"}, {77, 0, ""},  {0, 0, ""},
  };
  TdsServer server(fixture_.path().string());
  data::TUniConnection connection(server.settings());
  connection.SetConnected(true);
  data::TUniQuery job(connection);
  job.SetSQL(kJobLookup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    job.Close();
    job.ParamByName("jobno").AsInteger(c.job);
    job.Open();
    ASSERT_EQ(job.RecordCount(), c.rows);
    EXPECT_EQ(job.FieldByName("n_company").AsString(), c.company);
  }
}

TEST_F(DataLayerOverFreeTds, UnicodeTextSurvivesAsParameterAndColumn) {
  TdsServer server(fixture_.path().string());
  data::TUniConnection connection(server.settings());
  connection.SetConnected(true);
  data::TUniQuery echo(connection);
  echo.SetSQL("select :text as t, length(:text) as n");
  for (const std::string text : {"Zoë Ångström", "渡辺 健", "emoji 📷 outside the BMP"}) {
    SCOPED_TRACE(text);
    echo.Close();
    echo.ParamByName("text").AsString(text);
    echo.Open();
    EXPECT_EQ(echo.FieldByName("t").AsString(), text);
  }
  // SQLite counts characters: one surrogate pair is one character.
  EXPECT_EQ(echo.FieldByName("n").AsInteger(), 23);
}

TEST_F(DataLayerOverFreeTds, StatementTheServerRejectsIsADatabaseErrorWithItsText) {
  TdsServer server(fixture_.path().string());
  data::TUniConnection connection(server.settings());
  connection.SetConnected(true);
  data::TUniQuery query(connection);
  query.SetSQL("select * from nosuch where a = :a");
  query.ParamByName("a").AsInteger(1);
  try {
    query.Open();
    FAIL() << "no error";
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid object name 'nosuch'."), std::string::npos) << e.what();
  }
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
}

TEST_F(DataLayerOverFreeTds, RefusedLoginReportsTheServersMessage) {
  TdsServer server(fixture_.path().string());
  auto settings = server.settings();
  settings.password = "not the password";
  data::TUniConnection connection(settings);
  try {
    connection.SetConnected(true);
    FAIL() << "no error";
  } catch (const rtl::EDatabaseError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("Login failed for user 'jobimages'."), std::string::npos) << message;
    EXPECT_EQ(message.find("not the password"), std::string::npos) << message;
  }
  EXPECT_FALSE(connection.Connected());
}

TEST_F(DataLayerOverFreeTds, RefusingServerFailsFast) {
  TdsServer server(fixture_.path().string(), TdsServer::Mode::Refuse);
  data::TUniConnection connection(server.settings());
  const auto start = Clock::now();
  EXPECT_THROW(connection.SetConnected(true), rtl::EDatabaseError);
  // Well inside the 15 s login time-out: nothing was waited for.
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_FALSE(connection.Connected());
}

TEST_F(DataLayerOverFreeTds, HangingServerGivesUpAfterTheLoginTimeOutWhileOtherConnectionsWork) {
  TdsServer hanging(fixture_.path().string(), TdsServer::Mode::Hang);
  TdsServer normal(fixture_.path().string());
  auto attempt = std::async(std::launch::async, [&] {
    data::TUniConnection connection(hanging.settings());
    const auto start = Clock::now();
    try {
      connection.SetConnected(true);
    } catch (const rtl::EDatabaseError&) {
      return SecondsSince(start);
    }
    return -1.0;
  });
  data::TUniConnection other(normal.settings());
  other.SetConnected(true);
  // Lookups on the other connection go on while the first waits; bounded at 60 s.
  int lookups = 0;
  for (int round = 0; round < 300 && attempt.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
       ++round) {
    ASSERT_EQ(CustomerOfJobFive(other), "Acme Haulage Ltd");
    ++lookups;
  }
  const double waited = attempt.get();
  EXPECT_GE(waited, 10.0) << "no error, or one before the login time-out";
  EXPECT_LE(waited, 40.0);
  EXPECT_GT(lookups, 10);
}

TEST_F(DataLayerOverFreeTds, DroppedConnectionIsAnErrorAndTheNextConnectReconnects) {
  TdsServer server(fixture_.path().string());
  data::TUniConnection connection(server.settings());
  connection.SetConnected(true);
  ASSERT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
  server.DropNextStatement();
  EXPECT_THROW(CustomerOfJobFive(connection), rtl::EDatabaseError);
  EXPECT_FALSE(connection.Connected());
  connection.SetConnected(true);
  EXPECT_EQ(connection.ConnectCount(), 2);
  EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
}

TEST_F(DataLayerOverFreeTds, ServerThatDropsEveryFirstStatementFailsEachTime) {
  TdsServer server(fixture_.path().string(), TdsServer::Mode::Drop);
  data::TUniConnection connection(server.settings());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    connection.SetConnected(true);
    EXPECT_THROW(CustomerOfJobFive(connection), rtl::EDatabaseError);
    EXPECT_FALSE(connection.Connected());
  }
  EXPECT_EQ(connection.ConnectCount(), 2);
}

TEST_F(DataLayerOverFreeTds, PasswordWithSemicolonBraceAndEqualsLogsIn) {
  // A "}" without ";" goes plain, a ";" without "}" braced; a value with both is refused.
  for (const std::string password : {"p;w=d=1{x", "}leading", "trailing}", "{whole", "a=b;c=d", "Zoë}渡辺=x"}) {
    SCOPED_TRACE(password);
    TdsServer server(fixture_.path().string(), TdsServer::Mode::Normal, "jobimages", password);
    data::TUniConnection connection(server.settings());
    connection.SetConnected(true);
    EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
  }
}

TEST_F(DataLayerOverFreeTds, UserNameWithKeywordsDoesNotChangeTheTarget) {
  TdsServer server(fixture_.path().string());
  for (const std::string user : {"x;PWD=y", "x;SERVER=elsewhere", "jobimages;DATABASE=master", "x}"}) {
    SCOPED_TRACE(user);
    auto settings = server.settings();
    settings.user = user;
    data::TUniConnection connection(settings);
    try {
      connection.SetConnected(true);
      FAIL() << "logged in";
    } catch (const rtl::EDatabaseError& e) {
      // The whole name reached this server as the user name.
      EXPECT_NE(std::string(e.what()).find("Login failed for user '" + user + "'."), std::string::npos) << e.what();
    }
  }
  // A name that would end FreeTDS's braces early is refused before anything is sent.
  auto settings = server.settings();
  settings.user = "x};SERVER=elsewhere;UID={jobimages";
  data::TUniConnection connection(settings);
  try {
    connection.SetConnected(true);
    FAIL() << "connected";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(std::string(e.what()).find("Adaptive Server is unavailable"), std::string::npos) << e.what();
  }
}

}  // namespace
