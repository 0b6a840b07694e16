#pragma once
// The one place where what became of a request below HTTP turns into an HTTP status: the
// sessions, the event runner and the temp folder report outcomes of their own.
#include <array>
#include <utility>

#include "http/TTempFolder.h"
#include "observe/TMetrics.h"
#include "sessions/TSessionList.h"

namespace web {

// An event's answer: a handler's error and a "busy" decline are answers the page shows (200).
inline unsigned StatusOf(TEventOutcome outcome) {
  static constexpr std::array<std::pair<TEventOutcome, unsigned>, static_cast<unsigned>(TEventOutcome::Count)> kStatus{{
      {TEventOutcome::Ok, 200},
      {TEventOutcome::HandlerError, 200},
      {TEventOutcome::Refused, 400},
      {TEventOutcome::OutOfOrder, 409},
      {TEventOutcome::SessionEnded, 404},
      {TEventOutcome::Busy, 200},
      {TEventOutcome::AtCap, 503},
      {TEventOutcome::Failed, 500},
  }};
  static_assert([] {
    for (unsigned i = 0; i < kStatus.size(); ++i) {
      if (static_cast<unsigned>(kStatus[i].first) != i) return false;
    }
    return true;
  }(), "one row per outcome, in the enum's order");
  return kStatus[static_cast<unsigned>(outcome)].second;
}

// A page load that got no session: every cap answers "unavailable".
inline unsigned StatusOf(TAdmission admission) { return admission == TAdmission::Admitted ? 200 : 503; }

inline unsigned StatusOf(TTempFolder::TOutcome outcome) {
  switch (outcome) {
    case TTempFolder::TOutcome::Served: return 200;
    case TTempFolder::TOutcome::BadName: return 400;
    case TTempFolder::TOutcome::Missing: return 404;
  }
  return 404;
}

}  // namespace web
