#pragma once
// Spaces out guesses at a password, by who is guessed rather than by who shares an address.
// Failures are counted for an account from one address (its /64 for IPv6), for an account from
// every address, and for an address over every account. Past a count's free failures, the
// attempts it covers wait in turn, each its delay after the one before, up to a bound; one that
// would wait past the longest hold is declined at once. So a guesser slows only his own guesses
// at that account from his address, while the others behind the same carrier's NAT log in at
// once; guesses at one account spread over many addresses meet its count; and the address's own
// count, far above any crowd's honest typos, stops one address trying every account. An address
// the account logged in from before is known: there only the account's own count from that
// address applies, so its owner is delayed by his own mistakes alone and is never declined for
// a guesser elsewhere. Attempts still running count as failures until they are settled, so
// guesses sent together gain nothing.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace web {

class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // An attempt taken by Admit; Settle is called once for it, whatever became of it.
  struct TAttempt {
    std::string account;  // as counted: case folded and cut
    std::string address;  // as counted: an IPv6 address by its /64
    bool known = false;   // the account logged in from this address before
  };

  struct TAdmission {
    bool declined = false;   // would wait past the longest hold: answer "busy" now
    Clock::duration wait{};  // how long to hold the attempt before it runs
    TAttempt attempt;        // to settle, unless declined
  };

  enum class TVerdict { Failed, LoggedIn, NotRun };

  // Failures so far once an attempt is settled, for the log.
  struct TCounts {
    int pair = 0;     // this account from this address
    int account = 0;  // this account from every address
  };

  // Free failures of each count; past them its attempts wait. An account from one address: a
  // user's own typos. An account from every address but its known ones: a few people misremembering
  // on a few phones. An address over every account: a depot or a carrier's NAT with a thousand
  // workers logging in at a shift's start, one in ten mistyping once, stays far below it.
  static constexpr int kPairFree = 3;
  static constexpr int kAccountFree = 10;
  static constexpr int kAddressFree = 500;
  // The wait after the free failures, doubling with each further one up to kMaxDelay: past
  // them an account gets about one guess in 20 s, 180 an hour, from all addresses together.
  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(20);
  // The longest an attempt is held: below the browser's 30 s wait for an answer.
  static constexpr Clock::duration kMaxHold = std::chrono::seconds(25);
  // A count without a failure for this long starts afresh.
  static constexpr Clock::duration kForget = std::chrono::minutes(15);
  // An address an account logged in from stays known this long after its last login.
  static constexpr Clock::duration kRemember = std::chrono::hours(24 * 30);
  // Known addresses kept per account, the least recent dropped first: a worker uses a handful
  // (home, the depot, a carrier or two), and a bound keeps the table small for a large crowd.
  static constexpr std::size_t kKnownPerAccount = 8;

  // An attempt at account from address.
  TAdmission Admit(std::string_view account, std::string_view address, Clock::time_point now);
  // What became of an admitted attempt. A login forgives the account's failures from that
  // address and makes the address known for it.
  TCounts Settle(const TAttempt& attempt, TVerdict verdict, Clock::time_point now);
  // The wait between attempts after this many failures, of which the first free ones wait not.
  static Clock::duration Delay(int failures, int free = kPairFree);
  // The key an address is counted under: IPv6 by its /64, as one subscriber holds a whole one.
  static std::string Key(std::string_view address);
  // The key an account is counted under: ASCII case folded, so "Ann@" and "ann@" count as one.
  static std::string AccountKey(std::string_view account);

 private:
  struct TRecord {
    int failures = 0;
    int running = 0;  // admitted, not yet settled
    Clock::time_point lastFailure{};
    Clock::time_point lastStart{};
  };
  using TTable = std::unordered_map<std::string, TRecord>;

  static TRecord& Fresh(TTable& table, const std::string& key, Clock::time_point now);
  static TRecord* Find(TTable& table, const std::string& key);
  static void Forget(TTable& table, Clock::time_point now);
  void ForgetKnown(Clock::time_point now);
  // The attempt's address becomes the account's most recent known one.
  void Remember(const TAttempt& attempt, Clock::time_point now);

  std::mutex mutex_;
  TTable pairs_;      // account and address
  TTable accounts_;   // account from every address
  TTable addresses_;  // address over every account
  // The addresses an account logged in from, each with its last login, the latest last.
  struct TKnown {
    std::string address;
    Clock::time_point lastLogin;
  };
  std::unordered_map<std::string, std::vector<TKnown>> known_;  // by account key
};

}  // namespace web
