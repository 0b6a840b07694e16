// The login throttle on a clock of its own: when guesses run free, how long they wait, and
// that parallel sessions from one address gain nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "sessions/TLoginThrottle.h"

namespace {

using web::TLoginThrottle;
using namespace std::chrono_literals;

TEST(LoginThrottleTest, TheWaitGrowsAfterAFewFailuresUpToItsBound) {
  struct Case {
    int failures;
    TLoginThrottle::Clock::duration delay;
  } cases[] = {{0, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {6, 8s}, {7, 16s}, {8, 20s}, {2000, 20s}};
  for (const auto& c : cases) EXPECT_EQ(TLoginThrottle::Delay(c.failures), c.delay) << c.failures;
}

TEST(LoginThrottleTest, GuessesFromOneAddressWaitInTurnAndPastTheLongestHoldAreDeclined) {
  TLoginThrottle throttle;
  auto now = TLoginThrottle::Clock::now();
  TLoginThrottle::TGuesser first;
  for (int i = 0; i < TLoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle.Admit("192.0.2.7", first, now).wait, 0s);
    throttle.Failed("192.0.2.7", first, now);
  }
  // Fresh sessions guessing at once from the address: each waits for the one before it.
  TLoginThrottle::TGuesser s1, s2, s3, s4;
  EXPECT_EQ(throttle.Admit("192.0.2.7", s1, now).wait, 1s);
  EXPECT_EQ(throttle.Admit("192.0.2.7", s2, now).wait, 2s);
  throttle.Failed("192.0.2.7", s1, now);
  EXPECT_EQ(throttle.Admit("192.0.2.7", s3, now).wait, 4s);
  for (int i = 0; i < 3; ++i) throttle.Failed("192.0.2.7", s2, now);
  EXPECT_EQ(throttle.Admit("192.0.2.7", s4, now).wait, 4s + 16s);
  EXPECT_TRUE(throttle.Admit("192.0.2.7", s1, now).declined);
  // Another address is not slowed, but a session's own failures go with it to any address.
  TLoginThrottle::TGuesser elsewhere;
  EXPECT_EQ(throttle.Admit("198.51.100.1", elsewhere, now).wait, 0s);
  // s2 last tried at 2 s and has failed three times: one second after that.
  EXPECT_EQ(throttle.Admit("198.51.100.2", s2, now).wait, 2s + 1s);
  // Long after the last failure the address starts afresh.
  TLoginThrottle::TGuesser later;
  EXPECT_EQ(throttle.Admit("192.0.2.7", later, now + TLoginThrottle::kForget + 1min).wait, 0s);
}

TEST(LoginThrottleTest, AnIpv6SubscriberIsCountedByItsWholePrefix) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"}, {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"192.0.2.7", "192.0.2.7"},                    {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TLoginThrottle::Key(c.address), c.key) << c.address;
}

}  // namespace
