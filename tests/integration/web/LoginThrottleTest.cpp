// The login throttle on a clock of its own: whose guesses wait, how long, who waits for whom, and
// who is never held up by someone else's guessing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sessions/TLoginThrottle.h"
#include "sessions/TSealer.h"

namespace {

using web::TLoginThrottle;
using web::TSealer;
using namespace std::chrono_literals;
using Verdict = TLoginThrottle::TVerdict;
using Clock = TLoginThrottle::Clock;

// The throttle as the event runner drives it, on a simulated clock: attempts are admitted at
// their time, run for a while once they start, and are settled with their verdict; the waits and
// the calls the throttle asks for (Due) happen on the agenda, in time order.
class LoginThrottleTest : public ::testing::Test {
 protected:
  struct TOutcome {
    bool answered = false;
    bool declined = false;
    Clock::duration at{};  // since the start, when it was answered
  };

  // An attempt at account from address (and device), sent at `at`, answered `verdict` once it
  // has run for `runs`. Its index names its outcome.
  std::size_t Send(const std::string& account, const std::string& address, Clock::duration at,
                   Verdict verdict = Verdict::Failed, std::string device = {}, Clock::duration runs = 10ms) {
    std::size_t index = outcomes.size();
    outcomes.emplace_back();
    agenda.emplace(start + at, [=, this] {
      auto admission = throttle->Admit(account, address, device, now, [=, this](TLoginThrottle::TStart s) {
        Begin(index, std::move(s), verdict, runs);
      });
      Take(std::move(admission.released));
      if (admission.verdict != TLoginThrottle::TAdmit::Waiting) Begin(index, std::move(admission.start), verdict, runs);
    });
    return index;
  }
  // Runs the agenda up to `until` after the start.
  void Run(Clock::duration until) {
    while (!agenda.empty() && agenda.begin()->first <= start + until) {
      auto [when, step] = *agenda.begin();
      agenda.erase(agenda.begin());
      now = when;
      step();
    }
  }
  int Count(std::size_t from, std::size_t to, bool declined, Clock::duration within = 1h) const {
    int count = 0;
    for (std::size_t i = from; i < to; ++i) {
      const TOutcome& o = outcomes[i];
      count += o.answered && o.declined == declined && o.at <= within;
    }
    return count;
  }
  static std::string Address(int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250); }

  std::unique_ptr<TLoginThrottle> throttle = std::make_unique<TLoginThrottle>();
  Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  std::vector<TOutcome> outcomes;
  std::multimap<Clock::time_point, std::function<void()>> agenda;
  std::function<void(std::size_t)> answered;  // called as each attempt is answered

 private:
  void Begin(std::size_t index, TLoginThrottle::TStart s, Verdict verdict, Clock::duration runs) {
    if (s.declined) return Answered(index, true);
    agenda.emplace(now + s.wait + runs, [=, this] {
      TLoginThrottle::TReleased released;
      throttle->Settle(s.attempt, verdict, now, released);
      Answered(index, false);
      Take(std::move(released));
    });
  }
  void Answered(std::size_t index, bool declined) {
    outcomes[index] = {true, declined, now - start};
    if (answered) answered(index);
  }
  void Take(TLoginThrottle::TReleased released) {
    for (auto& [resume, s] : released.resumed) resume(std::move(s));
    if (released.due) {
      agenda.emplace(*released.due, [this, account = released.account] { Take(throttle->Due(account, now)); });
    }
  }
};

TEST_F(LoginThrottleTest, TheWaitGrowsAfterTheFreeFailuresUpToItsBound) {
  struct Case {
    int failures;
    int free;
    Clock::duration delay;
  } cases[] = {{0, 3, 0s}, {2, 3, 0s}, {3, 3, 1s}, {4, 3, 2s},   {6, 3, 8s},
               {7, 3, 16s}, {8, 3, 20s}, {2000, 3, 20s}, {9, 10, 0s}, {11, 10, 2s}};
  for (const auto& c : cases) EXPECT_EQ(TLoginThrottle::Delay(c.failures, c.free), c.delay) << c.failures;
}

// One attempt at ann's account from 192.0.2.7 (at 30.5 s) after a history; when it is answered.
TEST_F(LoginThrottleTest, AnAttemptWaitsForWhatItsHistoryAndTheAttemptsInFlightSay) {
  TSealer sealer = TSealer::Ephemeral();
  const auto wall = TSealer::Clock::now();
  const std::string phone = TLoginThrottle::ProvenDevice(
      sealer, TLoginThrottle::Proof(sealer, "Ann@example.com", "", wall), "ann@example.com", wall);
  ASSERT_FALSE(phone.empty());
  enum class Proof { None, Valid, Forged, OtherAccount, Expired, OtherPurpose };
  struct Case {
    const char* name;
    int ownFailures;    // wrong passwords from this address (or device) at 30 s, together
    int inFlight;       // slow attempts (5 s) from there, sent just before it
    bool spreadAttack;  // the account guessed from 40 other addresses from 29 s on
    bool knownAddress;  // the account logged in from this address before
    Proof proof;
    bool declined;  // answered "busy"
    Clock::duration earliest, latest;  // answered this long after it was sent (it runs for 10 ms)
  } cases[] = {
      {"a first attempt", 0, 0, false, false, Proof::None, false, 0ms, 20ms},
      {"two in flight leave room for a third", 0, 2, false, false, Proof::None, false, 0ms, 20ms},
      {"three in flight: it waits for one to settle", 0, 3, false, false, Proof::None, false, 4900ms, 5100ms},
      {"one in flight beside two failures takes the last slot", 2, 1, false, false, Proof::None, false, 4900ms, 5100ms},
      {"three failures: it waits a second after the last", 3, 0, false, false, Proof::None, false, 400ms, 600ms},
      {"four: in turn behind the fourth, then two seconds", 4, 0, false, false, Proof::None, false, 2400ms, 2600ms},
      {"a spread attack holds a stranger", 0, 0, true, false, Proof::None, true, 1s, TLoginThrottle::kMaxHold},
      {"from a known address: at once", 0, 0, true, true, Proof::None, false, 0ms, 20ms},
      {"with a valid device proof: at once", 0, 0, true, false, Proof::Valid, false, 0ms, 20ms},
      {"a forged proof: a stranger", 0, 0, true, false, Proof::Forged, true, 1s, TLoginThrottle::kMaxHold},
      {"another account's proof: a stranger", 0, 0, true, false, Proof::OtherAccount, true, 1s, TLoginThrottle::kMaxHold},
      {"an expired proof: a stranger", 0, 0, true, false, Proof::Expired, true, 1s, TLoginThrottle::kMaxHold},
      {"a seal for another purpose: a stranger", 0, 0, true, false, Proof::OtherPurpose, true, 1s, TLoginThrottle::kMaxHold},
      {"the device's own failures hold it", 3, 0, false, false, Proof::Valid, false, 400ms, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throttle = std::make_unique<TLoginThrottle>();
    outcomes.clear();
    agenda.clear();
    start = now = Clock::now();
    std::string proof;
    switch (c.proof) {
      case Proof::None: break;
      case Proof::Valid: proof = TLoginThrottle::Proof(sealer, "ann@example.com", phone, wall); break;
      case Proof::Forged:
        proof = TLoginThrottle::Proof(sealer, "ann@example.com", phone, wall);
        proof[proof.size() / 2] = proof[proof.size() / 2] == 'A' ? 'B' : 'A';
        break;
      case Proof::OtherAccount: proof = TLoginThrottle::Proof(sealer, "bob@example.com", phone, wall); break;
      case Proof::Expired:
        proof = TLoginThrottle::Proof(sealer, "ann@example.com", phone, wall - TLoginThrottle::kProofLasts - 1s);
        break;
      case Proof::OtherPurpose: proof = sealer.Seal("page", "ann@example.com\n" + phone, wall + 1h); break;
    }
    const std::string device = TLoginThrottle::ProvenDevice(sealer, proof, "ann@example.com", wall);
    EXPECT_EQ(device.empty(), c.proof != Proof::Valid);
    const std::string address = "192.0.2.7";
    if (c.knownAddress) Send("ann@example.com", address, 0s, Verdict::LoggedIn);
    for (int i = 0; c.spreadAttack && i < 40; ++i) Send("ann@example.com", Address(i), 29s + i * 10ms);
    for (int i = 0; i < c.ownFailures; ++i) Send("ann@example.com", address, 30s, Verdict::Failed, device);
    for (int i = 0; i < c.inFlight; ++i) Send("ann@example.com", address, 30500ms, Verdict::LoggedIn, device, 5s);
    std::size_t probe = Send("ann@example.com", address, 30500ms, Verdict::LoggedIn, device);
    Run(2min);
    ASSERT_TRUE(outcomes[probe].answered);
    EXPECT_EQ(outcomes[probe].declined, c.declined);
    EXPECT_GE(outcomes[probe].at, 30500ms + c.earliest);
    EXPECT_LE(outcomes[probe].at, 30500ms + c.latest);
  }
}

TEST_F(LoginThrottleTest, ACrewSharingALoginIsGreetedOneAfterTheOtherAndALoginReleasesThoseBehindIt) {
  // Thirty people at one address, at once, each login taking 50 ms on a slow database.
  for (int i = 0; i < 30; ++i) Send("crew@example.com", "192.0.2.7", 0s, Verdict::LoggedIn, {}, 50ms);
  Run(60s);
  EXPECT_EQ(Count(0, 30, false, 3s), 30);
  // Three mistype at once: the next waits a second after them; it logs in, and the others
  // behind it run at once.
  std::size_t from = outcomes.size();
  Send("crew@example.com", "192.0.2.7", 100s, Verdict::Failed);
  Send("crew@example.com", "192.0.2.7", 100s, Verdict::Failed);
  Send("crew@example.com", "192.0.2.7", 100s, Verdict::Failed);
  for (int i = 0; i < 20; ++i) Send("crew@example.com", "192.0.2.7", 101s, Verdict::LoggedIn, {}, 50ms);
  Run(200s);
  EXPECT_EQ(Count(from, outcomes.size(), false, 101s + 500ms), 23);
  EXPECT_EQ(Count(from, outcomes.size(), true), 0);
}

TEST_F(LoginThrottleTest, GuessesSentTogetherGainNothingOverOneGuesserSendingOneAtATime) {
  for (int i = 0; i < 100; ++i) Send("ann@example.com", "192.0.2.7", 0s);
  Run(60s);
  // 3 free, then after 1, 2, 4 and 8 s; the 16 s wait would end past the longest hold.
  EXPECT_EQ(Count(0, 100, false, 20s), 7);
  EXPECT_EQ(Count(0, 100, true, TLoginThrottle::kMaxHold), 93);
  // Past the bound on waiting attempts "busy" comes at once.
  std::size_t from = outcomes.size();
  for (std::size_t i = 0; i < TLoginThrottle::kWaitingPerPair + 10; ++i) Send("zoe@example.com", "192.0.2.8", 100s);
  Run(100s);
  EXPECT_EQ(Count(from, outcomes.size(), true, 100s), 10 - TLoginThrottle::kPairFree);
  // Everyone else behind those addresses, and the account from elsewhere, goes at once.
  from = outcomes.size();
  for (const char* account : {"bob@example.com", "cy@example.com"}) Send(account, "192.0.2.7", 101s, Verdict::LoggedIn);
  Send("ann@example.com", "192.0.2.9", 101s, Verdict::LoggedIn);
  Run(102s);
  EXPECT_EQ(Count(from, outcomes.size(), false, 101s + 20ms), 3);
}

TEST_F(LoginThrottleTest, GuessesSpreadOverManyAddressesAreSlowedAsFromOneAndHerPhoneGetsInFromANewAddress) {
  TSealer sealer = TSealer::Ephemeral();
  const auto wall = TSealer::Clock::now();
  const std::string proof = TLoginThrottle::Proof(sealer, "ann@example.com", "", wall);
  const std::string phone = TLoginThrottle::ProvenDevice(sealer, proof, "ann@example.com", wall);
  const std::string home = "203.0.113.5";
  Send("ann@example.com", home, 0s, Verdict::LoggedIn);
  // Two hundred addresses, each guessing again as soon as it is answered, for twenty seconds.
  std::map<std::size_t, int> guesser;  // attempt, address
  for (int i = 0; i < 200; ++i) guesser[Send("ann@example.com", Address(i), 1s)] = i;
  answered = [&](std::size_t index) {
    auto found = guesser.find(index);
    if (found == guesser.end() || now - start >= 21s) return;
    guesser[Send("ann@example.com", Address(found->second), now - start + 1ms)] = found->second;
  };
  // Mid-attack: from home, and with her phone's proof from an address never seen.
  std::size_t atHome = Send("ann@example.com", home, 10s, Verdict::LoggedIn);
  std::size_t onPhone = Send("ann@example.com", "192.0.2.200", 10s, Verdict::LoggedIn, phone);
  Run(21s);
  answered = nullptr;
  int verdicts = 0;
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    if (i != atHome && i != onPhone && outcomes[i].answered && !outcomes[i].declined && outcomes[i].at <= 21s) {
      ++verdicts;
    }
  }
  EXPECT_LE(verdicts, 40);
  EXPECT_GE(verdicts, TLoginThrottle::kAccountFree);
  EXPECT_LE(outcomes[atHome].at, 10s + 20ms);
  EXPECT_LE(outcomes[onPhone].at, 10s + 20ms);
  EXPECT_FALSE(outcomes[onPhone].declined);
}

TEST_F(LoginThrottleTest, AnAccountKeepsItsMostRecentAddressesKnownAndTheOldestGoesPastTheBound) {
  const int addresses = static_cast<int>(TLoginThrottle::kKnownPerAccount) + 1;
  for (int i = 0; i < addresses; ++i) Send("ann@example.com", Address(i), i * 1s, Verdict::LoggedIn);
  // A login again from an address already known moves it to the latest, and drops none.
  Send("ann@example.com", Address(1), 1min, Verdict::LoggedIn);
  Run(2min);
  for (int i = 0; i < addresses; ++i) {
    auto admission = throttle->Admit("ann@example.com", Address(i), "", start + 3min, nullptr);
    EXPECT_EQ(admission.start.attempt.stranger, i == 0) << Address(i);
    TLoginThrottle::TReleased released;
    throttle->Settle(admission.start.attempt, Verdict::NotRun, start + 3min, released);
  }
}

TEST_F(LoginThrottleTest, OneAddressTryingEveryAccountMeetsItsOwnCountFarAboveAnHonestCrowd) {
  const std::string nat = "192.0.2.99";
  Send("known@example.com", nat, 0s, Verdict::LoggedIn);
  for (int i = 0; i < TLoginThrottle::kAddressFree; ++i) {
    Send("user" + std::to_string(i) + "@example.com", nat, 1s + i * 10ms, Verdict::Failed, {}, 1ms);
  }
  auto later = 1s + TLoginThrottle::kAddressFree * 10ms;
  std::size_t another = Send("another@example.com", nat, later);
  // Whoever logged in there before is not held up by it.
  std::size_t known = Send("known@example.com", nat, later, Verdict::LoggedIn);
  Run(2min);
  EXPECT_EQ(Count(1, another, false, later), TLoginThrottle::kAddressFree);
  EXPECT_GT(outcomes[another].at, later + 500ms);
  EXPECT_LE(outcomes[known].at, later + 20ms);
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
