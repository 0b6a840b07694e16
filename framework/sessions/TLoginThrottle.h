#pragma once
// Spaces out guesses at a password, by who is guessed rather than by who shares an address.
// Failures are counted once an attempt is settled, never while it runs: for an account from one
// address (its /64 for IPv6), for an account from every address, and for an address over every
// account. So that guesses sent together gain nothing, each count lets only as many attempts run
// at once as it has free failures left (the account from one address at most kPairFree, the account
// at most kAccountFree); past its free failures it lets one run at a time, each its delay after the
// last failure. The others wait in turn, in arrival order, bounded in number and in time (past
// either they are answered "busy"): a login releases at once the attempts waiting behind it from
// that address, a failure makes the next wait its delay. So a guesser slows only his own guesses at
// that account from his address, while a crew sharing the account logs in one after the other in
// milliseconds; guesses at one account spread over many addresses meet its count; and the address's
// own count, far above any crowd's honest typos, stops one address trying every account. An address
// the account logged in from before is known, and so is a browser carrying a device proof of such a
// login (then the device stands for the address): there only the account's own count from that
// address or device applies, so its owner is delayed by his own mistakes alone and is never
// declined for a guesser elsewhere. The waits are reported, never slept: whoever runs the attempts
// holds them on timers.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/TSealer.h"

namespace web {

class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // An attempt that runs; Settle is called once for it, whatever became of it.
  struct TAttempt {
    std::string account;  // as counted: case folded and cut
    std::string address;  // as counted: an IPv6 address by its /64
    std::string device;   // a device proven for the account, or ""
    bool stranger = true;  // neither a known address nor a proven device: held by every count
  };

  // How a waiting attempt goes on: run after wait (the attempt to settle), or declined as busy.
  struct TStart {
    bool declined = false;
    Clock::duration wait{};
    TAttempt attempt;
  };
  using TResume = std::function<void(TStart)>;
  // Attempts that go on because of a call, to be resumed by the caller once it returns (never
  // under the throttle's lock), and when to call Due for the account next.
  struct TReleased {
    std::vector<std::pair<TResume, TStart>> resumed;
    std::optional<Clock::time_point> due;
    std::string account;
  };

  enum class TAdmit { Run, Waiting, Declined };
  struct TAdmission {
    TAdmit verdict = TAdmit::Run;
    TStart start;        // for Run: the wait before it runs and the attempt to settle
    TReleased released;  // others that went on meanwhile (waited past their hold)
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
  // An address an account logged in from stays known this long after its last login, and a
  // device proof lasts as long.
  static constexpr Clock::duration kRemember = std::chrono::hours(24 * 30);
  // Known addresses kept per account, the least recent dropped first: a worker uses a handful
  // (home, the depot, a carrier or two), and a bound keeps the table small for a large crowd.
  // Devices need no memory here: the browser holds the proof.
  static constexpr std::size_t kKnownPerAccount = 8;
  // Attempts waiting for one account from one address or device: a load test's 200 browsers on
  // one test account fit; past it "busy" at once.
  static constexpr std::size_t kWaitingPerPair = 256;
  // Attempts from strangers waiting for one account, from every address together.
  static constexpr std::size_t kWaitingPerAccount = 256;
  // Attempts waiting in all, about one per live session at the default session cap.
  static constexpr std::size_t kWaitingTotal = 20000;

  // An attempt at account from address, from a device proven for that account (or ""). Run:
  // start.wait says how long to hold it first. Waiting: resume is called once, from a later call
  // (Settle or Due) that releases it. Declined: too many wait already, or it could not run
  // within the longest hold.
  TAdmission Admit(std::string_view account, std::string_view address, std::string_view device,
                   Clock::time_point now, TResume resume);
  // What became of an attempt that ran. A login forgives the account's failures from that
  // address or device and makes the address known for it; either way the attempts waiting for
  // the account are looked at again.
  TCounts Settle(const TAttempt& attempt, TVerdict verdict, Clock::time_point now, TReleased& released);
  // Time to look at the account's waiting attempts again, as a TReleased's due asked.
  TReleased Due(const std::string& account, Clock::time_point now);

  // The wait between attempts after this many failures, of which the first free ones wait not.
  static Clock::duration Delay(int failures, int free = kPairFree);
  // The key an address is counted under: IPv6 by its /64, as one subscriber holds a whole one.
  static std::string Key(std::string_view address);
  // The key an account is counted under: ASCII case folded, so "Ann@" and "ann@" count as one.
  static std::string AccountKey(std::string_view account);

  // What the sealer seals a device proof for, and how long a proof lasts: as long as a known address.
  static constexpr std::string_view kProofPurpose = "device";
  static constexpr Clock::duration kProofLasts = kRemember;
  // A device proof for a browser that logged in to the account: the account's key and the device's
  // name (the one it proved, or a new random one), sealed, so that no browser reads or changes it.
  // "" when no random bytes could be had (the browser merely gets no proof this time).
  static std::string Proof(const TSealer& sealer, std::string_view account, std::string_view device,
                           TSealer::Clock::time_point now);
  // The device a proof names, when it was sealed by a key we hold, for this account, and has not
  // expired; else "" (the attempt is a stranger's).
  static std::string ProvenDevice(const TSealer& sealer, std::string_view proof, std::string_view account,
                                  TSealer::Clock::time_point now);

 private:
  struct TRecord {
    int failures = 0;
    int running = 0;  // admitted, not yet settled
    Clock::time_point lastFailure{};
    Clock::time_point lastStart{};
  };
  using TTable = std::unordered_map<std::string, TRecord>;

  struct TWaiter {
    TAttempt attempt;
    std::string pair;
    Clock::time_point deadline;
    bool queuedAsStranger = true;  // as counted against the account's bound on waiting strangers
    TResume resume;
  };
  // The attempts waiting for one account, in arrival order.
  struct TQueue {
    std::deque<TWaiter> waiting;
    std::unordered_map<std::string, std::size_t> perPair;
    std::size_t strangers = 0;
    std::optional<Clock::time_point> due;  // a Due already asked for at this time
  };
  // Whether a count lets one more attempt run now, and if only later, from when.
  struct TGate {
    bool full = false;        // as many run as it lets: wait for one to settle
    Clock::time_point from{};  // not before this
  };

  static TRecord& Fresh(TTable& table, const std::string& key, Clock::time_point now);
  static TRecord* Find(TTable& table, const std::string& key);
  static void Forget(TTable& table, Clock::time_point now);
  static TGate Gate(const TRecord& record, int free);
  static std::string PairKey(const TAttempt& attempt);
  bool Known(const TAttempt& attempt, Clock::time_point now) const;
  // Starts (or declines) the waiter if its counts say so; false when it must wait on, as kept says.
  bool TryStart(TWaiter& waiter, Clock::time_point now, TReleased& released, TGate& kept);
  // Starts, declines or keeps each waiting attempt of the account, in turn.
  void Scan(const std::string& account, Clock::time_point now, TReleased& released);
  void Drop(TQueue& queue, std::size_t index);
  void ForgetKnown(Clock::time_point now);
  // The attempt's address becomes the account's most recent known one.
  void Remember(const TAttempt& attempt, Clock::time_point now);

  std::mutex mutex_;
  TTable pairs_;      // account and address (or device)
  TTable accounts_;   // account from every address
  TTable addresses_;  // address over every account
  std::unordered_map<std::string, TQueue> queues_;  // by account key, while any wait
  std::size_t waiting_ = 0;
  // The addresses an account logged in from, each with its last login, the latest last.
  struct TKnown {
    std::string address;
    Clock::time_point lastLogin;
  };
  std::unordered_map<std::string, std::vector<TKnown>> known_;  // by account key
};

}  // namespace web
