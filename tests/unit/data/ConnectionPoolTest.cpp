// The pool of opened connections: its bounds on its own, then over both databases the page
// can use, what a link let go of carries to the next owner (nothing of the last one's).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "data/TConnectionPool.h"
#include "data/TDataStats.h"
#include "data/TUniConnectionImpl.h"
#include "data/TUniQuery.h"
#include "TdsServer.h"

namespace {

using data::TConnectionPool;
using namespace std::chrono_literals;

// Entries told apart by when they went in: the handles stay empty, nothing is connected.
TConnectionPool::TIdle Idle(const char* target, TConnectionPool::Clock::time_point since) {
  return {target, data::OdbcHandle(), since};
}

TEST(ConnectionPoolTest, TakesTheNewestOfItsTargetAndClosesWhatSatTooLong) {
  TConnectionPool pool(8, 60s);
  const auto now = TConnectionPool::Clock::now();
  std::vector<TConnectionPool::TIdle> expired;
  EXPECT_TRUE(pool.Give(Idle("a", now - 120s)).empty());  // expired, found by the next call
  EXPECT_EQ(pool.Give(Idle("a", now - 2s)).size(), 1u);
  pool.Give(Idle("b", now - 1s));
  pool.Give(Idle("a", now - 3s));
  EXPECT_EQ(pool.Size(), 3u);

  auto taken = pool.Take("a", expired);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->since, now - 3s);  // the last one given, the warmest
  taken = pool.Take("a", expired);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->since, now - 2s);
  EXPECT_FALSE(pool.Take("a", expired));
  EXPECT_FALSE(pool.Take("c", expired));
  EXPECT_EQ(pool.Size(), 1u);  // b's is b's alone
  EXPECT_TRUE(expired.empty());

  TConnectionPool shortLived(8, 1ms);
  shortLived.Give(Idle("a", now - 1s));
  EXPECT_FALSE(shortLived.Take("a", expired));
  EXPECT_EQ(expired.size(), 1u);
}

TEST(ConnectionPoolTest, HoldsNoMoreThanItsCapacityAndHandsBackTheOldest) {
  const auto now = TConnectionPool::Clock::now();
  TConnectionPool pool(2, 60s);
  EXPECT_TRUE(pool.Give(Idle("a", now - 3s)).empty());
  EXPECT_TRUE(pool.Give(Idle("a", now - 2s)).empty());
  auto out = pool.Give(Idle("a", now - 1s));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].since, now - 3s);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Drain().size(), 2u);
  EXPECT_EQ(pool.Size(), 0u);

  TConnectionPool none(0, 60s);
  EXPECT_EQ(none.Give(Idle("a", now)).size(), 1u);
  EXPECT_EQ(none.Size(), 0u);
}

struct Backend {
  const char* name;
  bool overTds;
  // SQLite's link is a local file: a changed one is put back in place. Over a network that
  // would wait on the server, so such a link is closed instead.
  bool resetInPlace;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class PooledLink : public testing::TestWithParam<Backend> {
 protected:
  data::TConnectionSettings Settings() const { return tds_ ? tds_->settings() : db_.settings(); }

  // Runs sql on the connection's own link, outside the data layer, as careless code might.
  static void Raw(data::TUniConnection& connection, std::string sql) {
    auto& impl = connection.impl();
    data::TUniConnection::Impl::TStatement statement(impl);
    ASSERT_FALSE(data::Failed(impl.Api().Prepare(statement.Get(), reinterpret_cast<SQLCHAR*>(sql.data()),
                                                 static_cast<SQLINTEGER>(sql.size()))));
    ASSERT_FALSE(data::Failed(impl.Api().Execute(statement.Get()))) << sql;
  }

  static SQLULEN Attribute(data::TUniConnection& connection, SQLINTEGER attribute) {
    SQLULEN value = 0;
    auto& impl = connection.impl();
    EXPECT_FALSE(data::Failed(impl.Api().GetConnectAttr(impl.dbc.Get(), attribute, &value, 0, nullptr)));
    return value;
  }

  static bool SetAttribute(data::TUniConnection& connection, SQLINTEGER attribute, SQLULEN value) {
    auto& impl = connection.impl();
    return !data::Failed(
        impl.Api().SetConnectAttr(impl.dbc.Get(), attribute, reinterpret_cast<SQLPOINTER>(value), 0));
  }

  static std::string Customer(data::TUniConnection& connection, int job) {
    data::TUniQuery query(connection);
    query.SetSQL(lookups::kJobLookup);
    query.ParamByName("Jobno").AsInteger(job);
    query.Open();
    return query.FieldByName("n_company").AsString();
  }

  static int Customers(data::TUniConnection& connection) {
    data::TUniQuery count(connection);
    count.SetSQL("select count(*) as n from customer");
    count.Open();
    return count.FieldByName("n").AsInteger();
  }

  static std::uint64_t Pooled() { return data::TDataStats::pooledConnections.load(); }

  test_support::FixtureDatabase db_;
  std::unique_ptr<test_support::TdsServer> tds_ =
      GetParam().overTds ? std::make_unique<test_support::TdsServer>(db_.path().string()) : nullptr;
};

INSTANTIATE_TEST_SUITE_P(Databases, PooledLink,
                         testing::Values(Backend{"Sqlite", false, true}, Backend{"SqlServerOverTds", true, false}),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

TEST_P(PooledLink, ALinkAsTheLookupsLeaveItIsTheNextConnectionsWithoutAConnect) {
  const auto open = data::TDataStats::openConnections.load();
  const auto pooled = Pooled();
  auto first = std::make_unique<data::TUniConnection>(Settings());
  EXPECT_EQ(Customer(*first, 5), "Acme Haulage Ltd");
  const SQLHDBC link = first->impl().dbc.Get();
  first->SetConnected(false);
  EXPECT_EQ(data::TDataStats::openConnections.load(), open);
  EXPECT_EQ(Pooled(), pooled + 1);

  data::TUniConnection second(Settings());
  second.SetConnected(true);
  EXPECT_EQ(second.impl().dbc.Get(), link) << "a new link was opened";
  EXPECT_EQ(Pooled(), pooled);
  // The first owner's object going changes nothing for the link's new owner.
  first.reset();
  EXPECT_EQ(Customer(second, 31), "Hexadecimal Freight");
  EXPECT_EQ(data::TDataStats::openConnections.load(), open + 1);
}

TEST_P(PooledLink, NothingTheLastOwnerChangedReachesTheNext) {
  const auto pooled = Pooled();
  data::TUniConnection first(Settings());
  first.SetConnected(true);
  const int customers = Customers(first);
  const SQLULEN isolation = Attribute(first, SQL_ATTR_TXN_ISOLATION);
  const SQLULEN other = isolation == SQL_TXN_SERIALIZABLE ? SQL_TXN_READ_COMMITTED : SQL_TXN_SERIALIZABLE;
  // What the last owner leaves: a transaction open with a row in it, another isolation level.
  ASSERT_TRUE(SetAttribute(first, SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF));
  Raw(first, "insert into customer (customer_id, n_company) values (9001, 'Left Behind Ltd')");
  ASSERT_TRUE(SetAttribute(first, SQL_ATTR_TXN_ISOLATION, other));
  first.SetConnected(false);
  EXPECT_EQ(Pooled(), pooled + (GetParam().resetInPlace ? 1 : 0));

  data::TUniConnection second(Settings());
  second.SetConnected(true);
  EXPECT_EQ(Pooled(), pooled);
  EXPECT_EQ(Attribute(second, SQL_ATTR_AUTOCOMMIT), static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON));
  EXPECT_EQ(Attribute(second, SQL_ATTR_TXN_ISOLATION), isolation);
  // The TDS test server runs every statement in SQLite's auto-commit mode: no row to roll back.
  if (GetParam().resetInPlace) {
    EXPECT_EQ(Customers(second), customers);
  }
  EXPECT_EQ(Customer(second, 5), "Acme Haulage Ltd");
}

TEST_P(PooledLink, AnotherTargetNeverGetsItAndALostLinkIsNotKept) {
  data::TUniConnection first(Settings());
  first.SetConnected(true);
  const SQLHDBC link = first.impl().dbc.Get();
  first.SetConnected(false);

  test_support::FixtureDatabase otherDb;
  data::TUniConnection other(otherDb.settings());
  other.SetConnected(true);
  EXPECT_NE(other.impl().dbc.Get(), link);
  other.SetConnected(false);

  if (!GetParam().overTds) return;
  // The server cuts the link while it sits in the pool: the check before reuse finds it, and the
  // next owner gets a new link that works.
  tds_->DropNextStatement();
  data::TUniConnection second(Settings());
  data::TUniQuery job(second);
  job.SetSQL(lookups::kJobLookup);
  job.ParamByName("Jobno").AsInteger(5);
  job.Open();
  EXPECT_EQ(job.FieldByName("n_company").AsString(), "Acme Haulage Ltd");
}

}  // namespace
