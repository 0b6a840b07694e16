#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "SysUtils.h"
#include "TUniQuery.h"

namespace {

using test_support::kJobLookup;
using test_support::kPersonLookup;

class QueryTest : public testing::Test {
 protected:
  test_support::FixtureDatabase db_;
  data::TUniConnection connection_{db_.settings()};
  data::TUniQuery query_{connection_};

  // Runs text with one string parameter :v and returns the field "r".
  const data::TUniField& Echo(const std::string& value) {
    query_.SetSQL("select :v as r");
    query_.ParamByName("v").AsString(value);
    query_.Open();
    return query_.FieldByName("r");
  }
};

struct Login {
  const char* user;
  const char* pass;
  int rows;
  const char* first;
  const char* last;
};

void PrintTo(const Login& c, std::ostream* os) { *os << c.user << " / " << c.pass; }

class PersonLookup : public QueryTest, public testing::WithParamInterface<Login> {};

TEST_P(PersonLookup, FindsTheRowsOfExactlyTheMatchingPerson) {
  const Login& c = GetParam();
  connection_.SetConnected(true);
  query_.SetSQL(kPersonLookup);
  query_.ParamByName("Username").AsString(c.user);
  query_.ParamByName("PASS").AsString(c.pass);
  query_.Open();
  ASSERT_EQ(query_.RecordCount(), c.rows);
  if (c.rows > 0) {
    EXPECT_EQ(query_.FieldByName("e_first").AsString(), c.first);
    EXPECT_EQ(query_.FieldByName("E_LAST").AsString(), c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PersonLookup,
                         testing::Values(Login{"ann@example.com", "secret1", 1, "Ann", "Archer"},
                                         Login{"bob@example.com", "secret2", 2, "Bob", "Baker"},
                                         Login{"zoe@example.com", "secret4", 1, "Zoë", "Ångström"},
                                         Login{"ken@example.com", "secret5", 1, "渡辺", "健"},
                                         Login{"User Name", "", 1, "Default", "User"},
                                         Login{"ann@example.com", "wrong", 0, "", ""},
                                         Login{"' or 1=1 --", "x", 0, "", ""},
                                         Login{"ann@example.com", "' or '1'='1", 0, "", ""},
                                         Login{"nolink@example.com", "secret7", 0, "", ""}),
                         [](const testing::TestParamInfo<Login>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.user)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return std::to_string(info.index) + "_" + name;
                         });

TEST_F(QueryTest, ReadsIntegerColumnsOfThePerson) {
  query_.SetSQL(kPersonLookup);
  query_.ParamByName("username").AsString("ann@example.com");
  query_.ParamByName("pass").AsString("secret1");
  query_.Open();
  EXPECT_EQ(query_.FieldByName("company_id").AsInteger(), 10);
  EXPECT_EQ(query_.FieldByName("RESPPERSON_ID").AsInteger(), 1);
  EXPECT_THROW(query_.FieldByName("E_First").AsInteger(), rtl::EConvertError);
}

TEST_F(QueryTest, JobLookupAnswersWithTheCustomerOrNothing) {
  struct Case {
    std::int32_t jobno;
    int rows;
    const char* company;
  };
  query_.SetSQL(kJobLookup);
  for (const auto& c : {Case{5, 1, "Acme Haulage Ltd"}, Case{42, 1, "Café Müller & Söhne"},
                        Case{2147483647, 1, "Max Int Movers"}, Case{-7, 1, "Acme Haulage Ltd"},
                        Case{77, 0, ""}, Case{1234, 0, ""}}) {
    query_.Close();
    query_.ParamByName("jobno").AsInteger(c.jobno);
    query_.Open();
    EXPECT_EQ(query_.RecordCount(), c.rows) << c.jobno;
    EXPECT_EQ(query_.FieldByName("N_Company").AsString(), c.company) << c.jobno;
  }
}

TEST_F(QueryTest, NullReadsAsEmptyTextAndZero) {
  query_.SetSQL("select E_First, null as n from respperson where respperson_id = 3");
  query_.Open();
  const auto& first = query_.FieldByName("E_First");
  EXPECT_TRUE(first.IsNull());
  EXPECT_EQ(first.AsString(), "");
  EXPECT_EQ(query_.FieldByName("n").AsInteger(), 0);
}

TEST_F(QueryTest, AResultWithoutRowsStillKnowsItsColumns) {
  query_.SetSQL(kJobLookup);
  query_.ParamByName("Jobno").AsInteger(77);
  query_.Open();
  EXPECT_EQ(query_.RecordCount(), 0);
  EXPECT_TRUE(query_.FieldByName("customer_id").IsNull());
  EXPECT_THROW(query_.FieldByName("no_such_column"), rtl::EDatabaseError);
}

TEST_F(QueryTest, TextRoundTripsExactly) {
  const std::string longText(3000, 'x');
  for (const std::string& text : std::vector<std::string>{"Zoë Ångström", "渡辺 健", "truck 🚚", "a'b\"c;--", longText + "é"}) {
    EXPECT_EQ(Echo(text).AsString(), text);
  }
  EXPECT_FALSE(Echo("").IsNull());
}

TEST_F(QueryTest, IntegerParametersKeepTheirFullRange) {
  query_.SetSQL("select :n as r");
  for (std::int32_t n : {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()}) {
    query_.ParamByName("N").AsInteger(n);
    query_.Open();
    EXPECT_EQ(query_.FieldByName("r").AsInteger(), n);
  }
}

TEST_F(QueryTest, MarkersInQuotesAndCommentsAreText) {
  query_.SetSQL("  \r\n select ':quoted' as q, \":x\" as \":y\", :v as a, :V as b -- :comment\n  ");
  EXPECT_EQ(query_.SQL(), "select ':quoted' as q, \":x\" as \":y\", :v as a, :V as b -- :comment");
  EXPECT_THROW(query_.ParamByName("quoted"), rtl::EDatabaseError);
  EXPECT_THROW(query_.ParamByName("comment"), rtl::EDatabaseError);
  query_.ParamByName("v").AsString("same");
  query_.Open();
  EXPECT_EQ(query_.FieldByName("q").AsString(), ":quoted");
  EXPECT_EQ(query_.FieldByName(":y").AsString(), ":x");
  EXPECT_EQ(query_.FieldByName("a").AsString(), "same");
  EXPECT_EQ(query_.FieldByName("b").AsString(), "same");
}

TEST_F(QueryTest, AMissingTableFailsWithTheDriversText) {
  db_.Execute("DROP TABLE customer");
  query_.SetSQL(kJobLookup);
  query_.ParamByName("Jobno").AsInteger(5);
  try {
    query_.Open();
    FAIL() << "no error";
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: customer"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(query_.Active());
  // The failure is the statement's: the connection carries on.
  EXPECT_TRUE(connection_.Connected());
  EXPECT_EQ(Echo("still here").AsString(), "still here");
}

TEST_F(QueryTest, CloseIsIdempotentAndEndsTheResult) {
  query_.SetSQL("select 1 as one");
  query_.Close();
  query_.Open();
  EXPECT_TRUE(query_.Active());
  query_.Close();
  query_.Close();
  EXPECT_FALSE(query_.Active());
  EXPECT_EQ(query_.RecordCount(), 0);
  EXPECT_THROW(query_.FieldByName("one"), rtl::EDatabaseError);
  query_.Open();
  EXPECT_EQ(query_.FieldByName("one").AsInteger(), 1);
}

TEST_F(QueryTest, TwoOpenResultsShareOneConnection) {
  data::TUniQuery other(connection_);
  other.SetSQL(kJobLookup);
  other.ParamByName("jobno").AsInteger(31);
  connection_.SetConnected(true);
  connection_.SetConnected(true);
  other.Open();
  EXPECT_EQ(Echo("second").AsString(), "second");
  other.Close();
  other.Open();
  EXPECT_EQ(other.FieldByName("n_company").AsString(), "Hexadecimal Freight");
  EXPECT_EQ(connection_.ConnectCount(), 1);
  connection_.SetConnected(false);
  connection_.SetConnected(false);
  EXPECT_FALSE(connection_.Connected());
  connection_.SetConnected(true);
  EXPECT_EQ(connection_.ConnectCount(), 2);
}

TEST_F(QueryTest, UnknownParameterIsAnError) {
  query_.SetSQL(kPersonLookup);
  EXPECT_THROW(query_.ParamByName("user"), rtl::EDatabaseError);
}

TEST(ConnectionTest, AFailedConnectLeavesItClosedAndSaysWhy) {
  struct Case {
    const char* name;
    data::TConnectionSettings settings;
    const char* inMessage;
  };
  data::TConnectionSettings missingFile;
  missingFile.sqlitePath = "/nonexistent/jobimages.db";
  data::TConnectionSettings noDriver;
  noDriver.driver = "No Such Driver";
  noDriver.server = "localhost";
  noDriver.password = "pw-that-must-not-show";
  for (const auto& c : {Case{"missing file", missingFile, "connect failed"}, Case{"no driver", noDriver, "No Such"}}) {
    data::TUniConnection connection(c.settings);
    try {
      connection.SetConnected(true);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const rtl::EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.inMessage), std::string::npos) << c.name << ": " << message;
      EXPECT_EQ(message.find("pw-that-must-not-show"), std::string::npos) << message;
    }
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(connection.ConnectCount(), 0);
  }
}

}  // namespace
