#include "sessions/TEventRunner.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

#include "observe/TLog.h"
#include "rtl/SysUtils.h"

namespace web {

namespace asio = boost::asio;

namespace {

// A user name longer than this is cut in the log: enough for any e-mail address.
constexpr std::size_t kLoggedUserName = 80;

// Logins let go by the throttle while this thread runs events: they run here, one after the
// other, once the work that let them go is done (a loop, not a call chain, as one release
// leads to the next), so a crew's logins spread over the threads that run their neighbours'.
struct TReleaseHere {
  using TPending = std::vector<std::pair<TLoginThrottle::TResume, TLoginThrottle::TStart>>;
  static thread_local TReleaseHere* current;

  TReleaseHere() : outer(current) { current = this; }
  ~TReleaseHere() {
    if (outer) {
      current = outer;
      return;
    }
    while (!pending.empty()) {
      TPending batch = std::exchange(pending, {});
      for (auto& [resume, start] : batch) {
        try {
          resume(std::move(start));
        } catch (const std::exception& e) {
          TLog::Error(std::string("a login released by the throttle failed to run: ") + e.what());
        }
      }
    }
    current = nullptr;
  }
  TReleaseHere(const TReleaseHere&) = delete;
  TReleaseHere& operator=(const TReleaseHere&) = delete;

  TReleaseHere* outer;
  TPending pending;
};
thread_local TReleaseHere* TReleaseHere::current = nullptr;

}  // namespace

TEventRunner::TEventRunner(const TSessionSettings& config, TSessionRoster& sessions, asio::thread_pool& database)
    : config_(config), pageSeal_(config.sealer, config.timings.idle), sessions_(sessions), database_(database) {}

TEventRunner::~TEventRunner() {
  // Logins still held are dropped with their sessions: the server is stopping.
  clockWork_.reset();
  clock_.stop();
  clockThread_.join();
}

void TEventRunner::Submit(const std::shared_ptr<TSession>& session, TSession::TQueued event) {
  TReleaseHere here;
  // Another event of this session is running: whoever runs it runs this one next.
  if (session->Enqueue(std::move(event))) Drive(session);
}

void TEventRunner::WindowClosed(const std::shared_ptr<TSession>& session) {
  TSession::TQueued closed;
  closed.windowClosed = true;
  Submit(session, std::move(closed));
}

void TEventRunner::Drive(const std::shared_ptr<TSession>& session) {
  // A loop, not a call chain: a queue of events never deepens the stack.
  while (!Step(session)) {
    if (!Advance(session)) return;
  }
}

void TEventRunner::Resume(const std::shared_ptr<TSession>& session) {
  if (Advance(session)) Drive(session);
}

bool TEventRunner::Step(const std::shared_ptr<TSession>& session) {
  if (session->Front().windowClosed) return Release(session);
  return Check(session);
}

template <class Work>
TEventRunner::TWhere TEventRunner::OnDatabase(const std::shared_ptr<TSession>& session, Work work) {
  if (databaseWaits_.fetch_add(1) >= config_.databaseWorkers + config_.databaseQueue) {
    --databaseWaits_;
    return TWhere::Declined;
  }
  // The previous event of the session ended on the pool: no second hand-off for this one.
  if (database_.get_executor().running_in_this_thread()) {
    TAnswer answer = work();
    --databaseWaits_;
    Answer(session, std::move(answer));
    return TWhere::Here;
  }
  asio::post(database_, [this, session, work = std::move(work)]() mutable {
    TReleaseHere here;
    TAnswer answer = work();
    --databaseWaits_;
    Answer(session, std::move(answer));
    Resume(session);
  });
  return TWhere::Away;
}

bool TEventRunner::Release(const std::shared_ptr<TSession>& session) {
  // Disconnecting may wait on the database too; with no room it is left to the session's end.
  if (!session->HasForm() || session->State() == TSession::TState::Ended) return false;
  TWhere where = OnDatabase(session, [session]() -> TAnswer {
    try {
      session->WindowClosed();
    } catch (const std::exception& e) {
      TLog::Warning("session " + session->Tag() + ": letting go of its database link failed: " + e.what());
    }
    return {};
  });
  return where == TWhere::Away;
}

bool TEventRunner::Check(const std::shared_ptr<TSession>& session) {
  TSession::TQueued& job = session->Front();
  std::optional<TAnswer> refusal;
  try {
    refusal = session->Accept(job.request, job.endpoint, sessions_.Pristine(), [this] {
      // The session module comes first, as its form's owner.
      TSessionParts parts;
      parts.mainModule = config_.createMainModule();
      parts.form = config_.createForm();
      return parts;
    }, &pageSeal_);
  } catch (const std::exception& e) {
    TLog::Error("session " + session->Tag() + ": its page could not be made: " + e.what());
    return Answer(session, {TEventOutcome::Failed, ProblemBody("unavailable", config_.messages.unavailable)});
  }
  if (refusal) return Answer(session, std::move(*refusal));
  if (session->State() == TSession::TState::Unproven) {
    TAdmission admission = sessions_.Prove(*session);
    if (admission == TAdmission::Ended) {
      return Answer(session, {TEventOutcome::SessionEnded, ProblemBody("session-ended")});
    }
    if (admission != TAdmission::Admitted) {
      // Full since the page was made (counted by its cap): this page gets no session after all.
      sessions_.End(session, TEndReason::Evicted);
      return Answer(session, {TEventOutcome::AtCap, ProblemBody("unavailable", config_.messages.unavailable)});
    }
  }
  // Only an accepted event renews a session: refused ones cannot keep it alive.
  session->Touch(TSession::Clock::now());
  if (session->Traits(job.request).throttled) return Throttle(session);
  return Handle(session);
}

bool TEventRunner::Throttle(const std::shared_ptr<TSession>& session) {
  TSession::TQueued& job = session->Front();
  const std::string account = session->AccountOf(job.request);
  const std::string device =
      config_.sealer ? TLoginThrottle::ProvenDevice(*config_.sealer, job.request.device, account, TSealer::Clock::now())
                     : std::string();
  // A waiting attempt comes back here when its turn comes, on the thread whose work let it go.
  auto resume = [this, session](TLoginThrottle::TStart start) {
    if (!Start(session, std::move(start))) Resume(session);
  };
  auto admission = throttle_.Admit(account, session->Address(), device, TSession::Clock::now(), std::move(resume));
  Dispatch(std::move(admission.released));
  if (admission.verdict == TLoginThrottle::TAdmit::Waiting) return true;
  return Start(session, std::move(admission.start));
}

bool TEventRunner::Start(const std::shared_ptr<TSession>& session, TLoginThrottle::TStart start) {
  TSession::TQueued& job = session->Front();
  if (start.declined) {
    if (session->State() == TSession::TState::Ended) {
      return Answer(session, {TEventOutcome::SessionEnded, ProblemBody("session-ended")});
    }
    return Answer(session, session->Decline(job.request, kBusy));
  }
  job.attempt = std::move(start.attempt);
  if (start.wait <= TSession::Clock::duration::zero()) return Handle(session);
  auto timer = std::make_shared<asio::steady_timer>(clock_, start.wait);
  session->Hold(timer);
  // Cancelled when the session ends; either way the event goes on, and finds the session ended.
  timer->async_wait([this, session, timer](boost::system::error_code) {
    TReleaseHere here;
    if (!Handle(session)) Resume(session);
  });
  return true;
}

void TEventRunner::Dispatch(TLoginThrottle::TReleased released) {
  // Never run at once: this may be inside another login's handler.
  for (auto& [resume, start] : released.resumed) {
    if (TReleaseHere::current) {
      TReleaseHere::current->pending.emplace_back(std::move(resume), std::move(start));
      continue;
    }
    asio::post(clock_, [resume = std::move(resume), start = std::move(start)]() mutable {
      TReleaseHere here;
      resume(std::move(start));
    });
  }
  if (!released.due) return;
  auto timer = std::make_shared<asio::steady_timer>(clock_, *released.due);
  timer->async_wait([this, timer, account = std::move(released.account)](boost::system::error_code ec) {
    TReleaseHere here;
    if (!ec) Dispatch(throttle_.Due(account, TSession::Clock::now()));
  });
}

void TEventRunner::Settle(TSession& session, TLoginThrottle::TVerdict verdict) {
  auto& attempt = session.Front().attempt;
  TLoginThrottle::TReleased released;
  throttle_.Settle(*attempt, verdict, TSession::Clock::now(), released);
  attempt.reset();
  Dispatch(std::move(released));
}

bool TEventRunner::Handle(const std::shared_ptr<TSession>& session) {
  if (session->State() == TSession::TState::Ended) {
    return Answer(session, {TEventOutcome::SessionEnded, ProblemBody("session-ended")});
  }
  if (!session->Traits(session->Front().request).waitsOnDatabase) return Answer(session, RunHandler(*session));
  TWhere where = OnDatabase(session, [this, session] { return RunHandler(*session); });
  if (where == TWhere::Declined) return Answer(session, session->Decline(session->Front().request, kBusy));
  return where == TWhere::Away;
}

TAnswer TEventRunner::RunHandler(TSession& session) {
  try {
    TAnswer answer = session.Run(session.Front().request);
    std::optional<std::string> user = session.TakeFailedLogin();
    auto& attempt = session.Front().attempt;
    if (!attempt) return answer;
    // A handler that raised (the database failed) said nothing of the password.
    auto verdict = user ? TLoginThrottle::TVerdict::Failed
                   : answer.outcome == TEventOutcome::Ok ? TLoginThrottle::TVerdict::LoggedIn
                                                         : TLoginThrottle::TVerdict::NotRun;
    TLoginThrottle::TReleased released;
    auto counts = throttle_.Settle(*attempt, verdict, TSession::Clock::now(), released);
    const bool device = !attempt->device.empty();
    if (verdict == TLoginThrottle::TVerdict::LoggedIn) {
      // The one place that knows a login succeeded: the session is someone's now, and the
      // browser keeps a proof of it.
      sessions_.LoggedIn(session);
      if (config_.sealer) {
        answer.device = TLoginThrottle::Proof(*config_.sealer, attempt->account, attempt->device, TSealer::Clock::now());
      }
    }
    attempt.reset();
    Dispatch(std::move(released));
    if (user) {
      TLog::Warning("login failed for user '" + rtl::Clip(*user, kLoggedUserName) + "' from " +
                    (session.Address().empty() ? "an unknown address" : session.Address()) + " (session " +
                    session.Tag() + "; " + std::to_string(counts.pair) + " failed for it from this " +
                    (device ? "device, " : "address, ") + std::to_string(counts.account) + " from every address)");
    }
    return answer;
  } catch (const std::exception& e) {
    // Handler errors are answered by Run; this is the server itself failing.
    TLog::Error("session " + session.Tag() + ": event failed: " + e.what());
    return {TEventOutcome::Failed, ProblemBody("unavailable", config_.messages.unavailable)};
  }
}

bool TEventRunner::Answer(const std::shared_ptr<TSession>& session, TAnswer answer) {
  TSession::TQueued& job = session->Front();
  // A throttled event that never reached its handler (ended, or no room on the database pool).
  if (job.attempt) Settle(*session, TLoginThrottle::TVerdict::NotRun);
  if (job.windowClosed) return false;
  Metrics().Event(answer.outcome);
  Metrics().Latency(TSession::Clock::now() - job.arrived);
  TSession::Done done = std::move(job.done);
  done(std::move(answer));
  return false;
}

bool TEventRunner::Advance(const std::shared_ptr<TSession>& session) {
  std::optional<TSessionParts> leftovers;
  bool more = session->PopFront(leftovers);
  if (leftovers) sessions_.Closer().Close(std::move(*leftovers), session->Tag(), session->EndReason());
  return more;
}

}  // namespace web
