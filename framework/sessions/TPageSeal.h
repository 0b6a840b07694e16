#pragma once
// A page's state sealed for the page to hold, so that an instance without its session (one
// restarted, or another behind the balancer) can make the session again. The sealed text
// names the session and holds the form's state (never a password); it stops opening the
// session's time-out after it was sealed, so a session's answers seal it again when the state
// changed or a tenth of that time has passed: it then holds from 0.9 to 1.0 times the time-out
// after the last event. Ended sessions' ids are kept by TEndedSessions.
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/TSealer.h"

namespace web {

class TPageSeal {
 public:
  using Clock = TSealer::Clock;
  // Bound into every seal: a device's proof or another purpose never opens as a page's state.
  static constexpr std::string_view kPurpose = "resume";
  // The most an answer grows by for the state, field name included: a state that would seal
  // longer (long texts) is not sent, and the page forgets the one it holds.
  static constexpr std::size_t kMaxSealed = 580;
  // A state sealed longer ago than this share of the time-out is sealed again with an answer.
  static constexpr int kResealDivisor = 10;

  struct TOpened {
    std::string session;
    boost::json::value state;
  };

  // sealer may be null (no resume); life: how long a session lives after its last event.
  TPageSeal(std::shared_ptr<const TSealer> sealer, std::chrono::milliseconds life);

  bool Enabled() const { return sealer_ != nullptr; }
  std::chrono::milliseconds Life() const { return life_; }
  // The state sealed for session id, valid for the session's life from now; empty when it
  // would be longer than kMaxSealed.
  std::string Seal(std::string_view session, std::string_view state) const;
  // The session and state, or nothing when the text was changed, sealed by an unknown key or
  // for another purpose, malformed or expired.
  std::optional<TOpened> Open(std::string_view sealed) const;

 private:
  std::shared_ptr<const TSealer> sealer_;
  std::chrono::milliseconds life_;
};

}  // namespace web
