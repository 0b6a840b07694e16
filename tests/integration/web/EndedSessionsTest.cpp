// The ids of sessions whose window closed: kept until their states expire, and bounded.
#include <gtest/gtest.h>

#include "sessions/TEndedSessions.h"

namespace {

using web::TEndedSessions;
using namespace std::chrono_literals;

TEST(EndedSessions, KeepsAnIdUntilItsStatesExpire) {
  TEndedSessions ended;
  auto now = TEndedSessions::Clock::now();
  ended.Add("web1.aaaa", now + 1h);
  EXPECT_TRUE(ended.Contains("web1.aaaa", now));
  EXPECT_FALSE(ended.Contains("web1.aaab", now));
  EXPECT_FALSE(ended.Contains("web1.aaaa", now + 2h));
  EXPECT_EQ(ended.Size(), 0u);
  EXPECT_EQ(ended.Forgotten(), 0u);
}

TEST(EndedSessions, ForgetsTheOldestFirstWhenFullAndCountsThem) {
  TEndedSessions ended(3);
  auto now = TEndedSessions::Clock::now();
  for (const char* id : {"a", "b", "c", "d", "e"}) ended.Add(id, now + 1h);
  EXPECT_EQ(ended.Size(), 3u);
  EXPECT_FALSE(ended.Contains("a", now));
  EXPECT_FALSE(ended.Contains("b", now));
  EXPECT_TRUE(ended.Contains("c", now));
  EXPECT_TRUE(ended.Contains("e", now));
  EXPECT_EQ(ended.Forgotten(), 2u);
  // Closed again (a second notice): one entry, the later time.
  ended.Add("e", now + 2h);
  EXPECT_TRUE(ended.Contains("e", now + 90min));
}

TEST(EndedSessions, AFullSetUnderLongChurnHoldsExactlyTheLatestIds) {
  // Many more ids than slots, so removals shift probed entries all through the table.
  constexpr std::size_t kLimit = 50;
  TEndedSessions ended(kLimit);
  auto now = TEndedSessions::Clock::now();
  auto id = [](int n) { return "web1." + std::to_string(n * 7919); };
  for (int n = 0; n < 5000; ++n) {
    ended.Add(id(n), now + 1h);
    if (n % 97 != 0) continue;
    for (int back = 0; back <= n && back < 60; ++back) {
      EXPECT_EQ(ended.Contains(id(n - back), now), back < static_cast<int>(kLimit)) << n << " back " << back;
    }
  }
  EXPECT_EQ(ended.Size(), kLimit);
  EXPECT_EQ(ended.Forgotten(), 5000 - kLimit);
}

}  // namespace
