#pragma once
// What running events needs of whoever holds the sessions: a page proved live by its first
// event, a session ended, and the closer for what an ended session leaves. The session list
// is the one roster; the event runner sees it only through this.
#include <memory>

#include "observe/TMetrics.h"
#include "sessions/TSession.h"
#include "sessions/TSessionCloser.h"

namespace web {

// What the one admission check says of a session becoming live: at a page, at its first
// event and for readiness.
enum class TAdmission : unsigned char { Admitted, AtCap, AtAddressCap, Ended };

class TSessionRoster {
 public:
  virtual ~TSessionRoster() = default;
  // The page took its first event: the session now counts as live, unless a cap is reached
  // (counted by its reason) or it ended meanwhile.
  virtual TAdmission Prove(TSession& session) = 0;
  virtual void End(const std::shared_ptr<TSession>& session, TEndReason reason) = 0;
  virtual TSessionCloser& Closer() = 0;
  // A fresh form, never run, that a first event is checked against; null without a form class.
  // Only read, from any thread.
  virtual const ui::TUnimForm* Pristine() const = 0;
};

}  // namespace web
