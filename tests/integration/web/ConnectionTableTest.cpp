// The connection table: caps in total and per address, the oldest idle connections shed
// first, and places given back when connections go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/TConnectionTable.h"

namespace {

using web::TConnectionTable;

// Stands for a connection: remembers being asked to close.
struct TFakeConnection : web::TSheddable {
  void Shed() override { shed = true; }
  bool shed = false;
  std::unique_ptr<TConnectionTable::TSlot> slot;
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeConnection> Open(TConnectionTable& table, const std::string& address, bool idle,
                                        std::size_t shard = 0) {
    auto connection = std::make_shared<TFakeConnection>();
    connection->slot = table.Admit(address, shard);
    if (!connection->slot) return nullptr;
    if (idle) connection->slot->Idle(connection);
    kept.push_back(connection);
    return connection;
  }
  TConnectionTable& Table(TConnectionTable::TLimits limits, std::size_t shards = 1) {
    table = std::make_unique<TConnectionTable>(limits, proxies, shards);
    return *table;
  }
  web::TTrustedProxies proxies{{"10.0.0.1"}};
  std::unique_ptr<TConnectionTable> table;
  // After the table: connections leave it as they go.
  std::vector<std::shared_ptr<TFakeConnection>> kept;
};

TEST_F(ConnectionTableTest, AtTheCapTheOldestIdleConnectionMakesRoomAndBusyOnesAreNeverShed) {
  TConnectionTable& table = Table({4, 100});
  auto busy = Open(table, "192.0.2.1", false);
  auto oldIdle = Open(table, "192.0.2.2", true);
  auto newIdle = Open(table, "192.0.2.3", true);
  auto busy2 = Open(table, "192.0.2.4", false);
  ASSERT_TRUE(busy && oldIdle && newIdle && busy2);

  auto arrival = Open(table, "192.0.2.5", false);
  ASSERT_TRUE(arrival);
  EXPECT_TRUE(oldIdle->shed);
  EXPECT_FALSE(newIdle->shed);
  EXPECT_FALSE(busy->shed);

  // The shed one closes; then the newer idle one goes for the next arrival.
  oldIdle->slot.reset();
  ASSERT_TRUE(Open(table, "192.0.2.6", false));
  EXPECT_TRUE(newIdle->shed);
  newIdle->slot.reset();
  // Nothing idle is left: the table is full of busy connections and refuses.
  EXPECT_FALSE(Open(table, "192.0.2.7", false));
  EXPECT_EQ(table.Counts().refusedTotal, 1u);
  EXPECT_EQ(table.Counts().shed, 2u);
  // A connection that goes gives its place back.
  busy->slot.reset();
  EXPECT_TRUE(Open(table, "192.0.2.7", false));
}

TEST_F(ConnectionTableTest, ARequestArrivingBeforeTheShedKeepsTheConnectionAndItsPlace) {
  TConnectionTable& table = Table({2, 100});
  auto idle = Open(table, "192.0.2.1", true);
  auto busy = Open(table, "192.0.2.2", false);
  ASSERT_TRUE(Open(table, "192.0.2.3", false));
  ASSERT_TRUE(idle->shed);
  // Its request came first: it stays, and counts again, so the table is full.
  idle->slot->Busy();
  EXPECT_FALSE(Open(table, "192.0.2.4", false));
  EXPECT_EQ(table.Open(), 3u);
}

TEST_F(ConnectionTableTest, OneAddressMeetsItsOwnCapAndShedsOnlyItsOwnIdleConnections) {
  TConnectionTable& table = Table({100, 2});
  auto otherIdle = Open(table, "192.0.2.9", true);
  auto first = Open(table, "198.51.100.1", true);
  auto second = Open(table, "198.51.100.1", false);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Open(table, "198.51.100.1", false));
  EXPECT_TRUE(first->shed);
  EXPECT_FALSE(otherIdle->shed);
  first->slot.reset();
  EXPECT_FALSE(Open(table, "198.51.100.1", false));
  EXPECT_EQ(table.Counts().refusedPerAddress, 1u);
  // Others are not held back, and a trusted proxy carries many users.
  EXPECT_TRUE(Open(table, "198.51.100.2", false));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Open(table, "10.0.0.1", false)) << i;
  // So does the host itself: a local proxy, its monitoring.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Open(table, "127.0.0.1", false)) << i;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Open(table, "::1", false)) << i;
}

TEST_F(ConnectionTableTest, RunningOutOfDescriptorsShedsTheOldestIdleConnections) {
  TConnectionTable& table = Table({100, 100});
  std::vector<std::shared_ptr<TFakeConnection>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Open(table, "192.0.2." + std::to_string(i), true));
  auto busy = Open(table, "192.0.2.100", false);
  EXPECT_EQ(table.DescriptorsExhausted(3), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idle[i]->shed, i < 3) << i;
  EXPECT_FALSE(busy->shed);
  EXPECT_EQ(table.Counts().acceptFailures, 1u);
}

// Each loop keeps its own idle order; the caps and the shedding order hold over all of them.
TEST_F(ConnectionTableTest, OverSeveralLoopsTheCapsStayExactAndTheOldestIdleOfAnyLoopIsShed) {
  TConnectionTable& table = Table({4, 2}, 3);
  auto oldest = Open(table, "192.0.2.1", true, 2);
  auto older = Open(table, "192.0.2.2", true, 0);
  auto busy = Open(table, "192.0.2.3", false, 1);
  auto newer = Open(table, "192.0.2.4", true, 1);
  ASSERT_TRUE(oldest && older && busy && newer);
  EXPECT_EQ(table.Counts().idle, 3u);

  // A newcomer on loop 0 takes the place of loop 2's idle connection, the oldest of all.
  ASSERT_TRUE(Open(table, "192.0.2.5", false, 0));
  EXPECT_TRUE(oldest->shed);
  EXPECT_FALSE(older->shed || newer->shed);
  // Its request came first: it stays and counts again, so the next arrival sheds the next oldest.
  oldest->slot->Busy();
  ASSERT_TRUE(Open(table, "192.0.2.6", false, 1));
  EXPECT_TRUE(older->shed);
  EXPECT_FALSE(newer->shed);
  older->slot.reset();
  newer->slot->Busy();
  // Five busy places over three loops: the total refuses on every loop.
  for (std::size_t loop = 0; loop < 3; ++loop) EXPECT_FALSE(Open(table, "192.0.2.7", false, loop)) << loop;
  EXPECT_EQ(table.Counts().refusedTotal, 3u);
  EXPECT_EQ(table.Open(), 5u);

  // One address over two loops meets its cap of 2 once; its own idle one on the other loop makes room.
  busy->slot.reset();
  newer->slot.reset();
  oldest->slot.reset();
  auto first = Open(table, "198.51.100.1", true, 1);
  auto second = Open(table, "198.51.100.1", false, 2);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Open(table, "198.51.100.1", false, 0));
  EXPECT_TRUE(first->shed);
  first->slot.reset();
  EXPECT_FALSE(Open(table, "198.51.100.1", false, 1));
  EXPECT_EQ(table.Counts().refusedPerAddress, 1u);
  EXPECT_EQ(table.DescriptorsExhausted(5), 0u);
}

}  // namespace
