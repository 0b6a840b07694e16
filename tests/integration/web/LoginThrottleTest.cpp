// The login throttle on a clock of its own: whose guesses wait, how long, and who is never
// held up by someone else's guessing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sessions/TLoginThrottle.h"

namespace {

using web::TLoginThrottle;
using namespace std::chrono_literals;
using Verdict = TLoginThrottle::TVerdict;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // An attempt that is answered as soon as it runs.
  TLoginThrottle::TAdmission Try(const std::string& account, const std::string& address,
                                 TLoginThrottle::Clock::duration at, Verdict verdict = Verdict::Failed) {
    auto admission = throttle.Admit(account, address, start + at);
    if (!admission.declined) throttle.Settle(admission.attempt, verdict, start + at + admission.wait);
    return admission;
  }
  static std::string Address(int i) {
    return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
  }

  TLoginThrottle throttle;
  TLoginThrottle::Clock::time_point start = TLoginThrottle::Clock::now();
};

TEST_F(LoginThrottleTest, TheWaitGrowsAfterTheFreeFailuresUpToItsBound) {
  struct Case {
    int failures;
    int free;
    TLoginThrottle::Clock::duration delay;
  } cases[] = {{0, 3, 0s}, {2, 3, 0s}, {3, 3, 1s}, {4, 3, 2s},   {6, 3, 8s},
               {7, 3, 16s}, {8, 3, 20s}, {2000, 3, 20s}, {9, 10, 0s}, {11, 10, 2s}};
  for (const auto& c : cases) EXPECT_EQ(TLoginThrottle::Delay(c.failures, c.free), c.delay) << c.failures;
}

TEST_F(LoginThrottleTest, AGuesserSlowsOnlyHisOwnGuessesAtThatAccountFromThatAddress) {
  for (int i = 0; i < TLoginThrottle::kPairFree; ++i) EXPECT_EQ(Try("ann@example.com", "192.0.2.7", 0s).wait, 0s);
  // Guesses sent together gain nothing: each waits for the one before it, until the longest hold.
  struct Case {
    TLoginThrottle::Clock::duration wait;
    bool declined;
  } together[] = {{1s, false}, {3s, false}, {7s, false}, {15s, false}, {0s, true}};
  std::vector<TLoginThrottle::TAttempt> held;
  for (const auto& c : together) {
    auto admission = throttle.Admit("ANN@example.com", "192.0.2.7", start);
    EXPECT_EQ(admission.declined, c.declined);
    EXPECT_EQ(admission.wait, c.wait);
    if (!admission.declined) held.push_back(admission.attempt);
  }
  // Everyone else behind that address, and the account from elsewhere, goes at once.
  for (const char* account : {"bob@example.com", "cy@example.com", "zoe@example.com"}) {
    EXPECT_EQ(Try(account, "192.0.2.7", 1s, Verdict::LoggedIn).wait, 0s) << account;
  }
  EXPECT_EQ(Try("ann@example.com", "192.0.2.8", 1s, Verdict::LoggedIn).wait, 0s);
  // A wrong password now and then from the neighbours changes nothing for them.
  EXPECT_EQ(Try("bob@example.com", "192.0.2.7", 2s).wait, 0s);
  // Long after the last failure the account starts afresh there (the held guesses' sessions ended).
  for (const auto& attempt : held) throttle.Settle(attempt, Verdict::NotRun, start + 1s);
  EXPECT_EQ(Try("ann@example.com", "192.0.2.7", TLoginThrottle::kForget + 1min).wait, 0s);
}

TEST_F(LoginThrottleTest, GuessesAtOneAccountSpreadOverManyAddressesAreSlowedAsFromOneAndItsOwnerGetsIn) {
  const std::string owner = "203.0.113.5";
  Try("ann@example.com", owner, 0s, Verdict::LoggedIn);
  // Two hundred addresses, ten guesses a second between them for twenty seconds.
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    auto at = 1s + i * 100ms;
    auto admission = Try("ann@example.com", Address(i), at);
    if (!admission.declined && at + admission.wait <= 21s) ++answered;
  }
  EXPECT_LE(answered, 40);
  EXPECT_GE(answered, TLoginThrottle::kAccountFree);
  // From the address she logged in from, the owner is not held up by any of it, and her own
  // typos delay her by no more than the bound, one after the other, without a refusal.
  EXPECT_EQ(Try("ann@example.com", owner, 21s, Verdict::LoggedIn).wait, 0s);
  TLoginThrottle::Clock::duration at = 22s;
  for (int i = 0; i < 10; ++i) {
    auto admission = Try("ann@example.com", owner, at);
    ASSERT_FALSE(admission.declined) << i;
    EXPECT_LE(admission.wait, TLoginThrottle::kMaxDelay) << i;
    at += admission.wait;
  }
  // Her login forgives her own failures there.
  Try("ann@example.com", owner, at, Verdict::LoggedIn);
  EXPECT_EQ(Try("ann@example.com", owner, at + 1s).wait, 0s);
}

TEST_F(LoginThrottleTest, AnAccountKeepsItsMostRecentAddressesKnownAndTheOldestGoesPastTheBound) {
  const int addresses = static_cast<int>(TLoginThrottle::kKnownPerAccount) + 1;
  for (int i = 0; i < addresses; ++i) Try("ann@example.com", Address(i), i * 1s, Verdict::LoggedIn);
  // A login again from an address already known moves it to the latest, and drops none.
  Try("ann@example.com", Address(1), 1min, Verdict::LoggedIn);
  for (int i = 0; i < addresses; ++i) {
    auto admission = throttle.Admit("ann@example.com", Address(i), start + 2min);
    EXPECT_EQ(admission.attempt.known, i != 0) << Address(i);
    throttle.Settle(admission.attempt, Verdict::NotRun, start + 2min);
  }
}

TEST_F(LoginThrottleTest, OneAddressTryingEveryAccountMeetsItsOwnCountFarAboveAnHonestCrowd) {
  const std::string nat = "192.0.2.99";
  Try("known@example.com", nat, 0s, Verdict::LoggedIn);
  for (int i = 0; i < TLoginThrottle::kAddressFree; ++i) {
    ASSERT_EQ(Try("user" + std::to_string(i) + "@example.com", nat, 1s + i * 10ms).wait, 0s) << i;
  }
  auto later = 1s + TLoginThrottle::kAddressFree * 10ms;
  EXPECT_GT(Try("another@example.com", nat, later).wait, 0s);
  // Whoever logged in there before is not held up by it.
  EXPECT_EQ(Try("known@example.com", nat, later, Verdict::LoggedIn).wait, 0s);
}

TEST_F(LoginThrottleTest, AddressesAndAccountsAreCountedByTheirKeys) {
  struct Case {
    const char* given;
    const char* key;
  } addresses[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"}, {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"192.0.2.7", "192.0.2.7"},                    {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"", ""},
  }, accounts[] = {
      {"Ann@Example.COM", "ann@example.com"}, {"ann@example.com", "ann@example.com"}, {"Zoë", "zoë"}, {"", ""},
  };
  for (const auto& c : addresses) EXPECT_EQ(TLoginThrottle::Key(c.given), c.key) << c.given;
  for (const auto& c : accounts) EXPECT_EQ(TLoginThrottle::AccountKey(c.given), c.key) << c.given;
  EXPECT_EQ(TLoginThrottle::AccountKey(std::string(1000, 'A')), std::string(254, 'a'));
}

}  // namespace
