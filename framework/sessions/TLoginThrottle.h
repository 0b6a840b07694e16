#pragma once
// Spaces out guesses at a password. After a few failed logins from a client address (or in
// one session) each further attempt waits longer, up to a bound, and attempts from the
// address wait in turn, so parallel sessions gain nothing. Waits are kept short enough for a
// browser to hold its request open; an attempt that would wait longer is declined at once.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // A session's own count, kept by the session.
  struct TGuesser {
    int failures = 0;
    Clock::time_point lastStart{};
  };

  struct TAdmission {
    bool declined = false;           // would wait past the longest hold: answer "busy" now
    Clock::duration wait{};          // how long to hold the attempt before it runs
  };

  // Attempts free of any wait, and the wait after that many failures doubles from kFirstDelay.
  static constexpr int kFreeFailures = 3;
  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  // The longest space between two attempts: 2,000 guesses then take about 11 hours.
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(20);
  // The longest an attempt is held: below the browser's 30 s wait for an answer.
  static constexpr Clock::duration kMaxHold = std::chrono::seconds(25);
  // An address without a failure for this long starts afresh.
  static constexpr Clock::duration kForget = std::chrono::minutes(15);

  // An attempt from address by a session.
  TAdmission Admit(std::string_view address, TGuesser& session, Clock::time_point now);
  // A failed attempt; returns the address's failures so far.
  int Failed(std::string_view address, TGuesser& session, Clock::time_point now);
  // The wait between attempts after this many failures.
  static Clock::duration Delay(int failures);
  // The key an address is counted under: IPv6 by its /64, as one subscriber holds a whole one.
  static std::string Key(std::string_view address);

 private:
  struct TRecord {
    int failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point lastStart{};
  };
  void Forget(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, TRecord> records_;
};

}  // namespace web
