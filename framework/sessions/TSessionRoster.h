#pragma once
// What running events needs of whoever holds the sessions: a page proved live by its first
// event, a login that made a session someone's, a session ended, and the closer for what an
// ended session leaves. The session list
// is the one roster; the event runner sees it only through this.
#include <memory>

#include "observe/TMetrics.h"
#include "sessions/TSession.h"
#include "sessions/TSessionCloser.h"

namespace web {

// What the one admission check says of a session becoming live: at a page, at its first
// event and for readiness. At a cap a session is admitted while room can be made.
enum class TAdmission : unsigned char { Admitted, AtCap, AtAddressCap, Ended };

class TSessionRoster {
 public:
  virtual ~TSessionRoster() = default;
  // The page took its first event: the session now counts against the caps, after another that
  // is nobody's was ended to make room if need be; refused when a cap is full of logged-in
  // sessions (counted by its reason) or when it ended meanwhile.
  virtual TAdmission Prove(TSession& session) = 0;
  // A login succeeded in the session (the throttle's verdict): from now on it is someone's, and
  // never ended to make room for a session that is nobody's.
  virtual void LoggedIn(TSession& session) = 0;
  virtual void End(const std::shared_ptr<TSession>& session, TEndReason reason) = 0;
  virtual TSessionCloser& Closer() = 0;
  // A fresh form, never run, that a first event is checked against; null without a form class.
  // Only read, from any thread.
  virtual const ui::TUnimForm* Pristine() const = 0;
};

}  // namespace web
