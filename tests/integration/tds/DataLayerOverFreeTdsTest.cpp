// What only a link to a server can do to the data layer: refuse, hang, drop, and carry
// awkward login values. The real FreeTDS driver talks to the TDS test server, which answers
// from the fixture database. What every database does is proven over both in
// tests/unit/data/QueryTest.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "rtl/SysUtils.h"
#include "data/TUniQuery.h"
#include "TdsServer.h"

namespace {

using test_support::FixtureDatabase;
using test_support::TdsServer;
using Clock = std::chrono::steady_clock;

using lookups::kJobLookup;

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
  // Braced as they are: FreeTDS ends the value only at "};". A login means the server got the
  // whole password, so "a}DRIVER=..." was not read as the password "a" and another attribute.
  for (const std::string password : {"p;w=d=1{x", "}leading", "trailing}", "{whole}", "a=b;c=d", "Zoë}渡辺=x",
                                     "a}DRIVER=/nonexistent/evil.so;", "x}}y;", "}}"}) {
    SCOPED_TRACE(password);
    TdsServer server(fixture_.path().string(), TdsServer::Mode::Normal, "jobimages", password);
    data::TUniConnection connection(server.settings());
    connection.SetConnected(true);
    EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
  }
}

TEST_F(DataLayerOverFreeTds, UserNameWithKeywordsDoesNotChangeTheTarget) {
  TdsServer server(fixture_.path().string());
  for (const std::string user :
       {"x;PWD=y", "x;SERVER=elsewhere", "jobimages;DATABASE=master", "x}", "x}SERVER=elsewhere;", "{jobimages}"}) {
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
