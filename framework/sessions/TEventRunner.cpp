#include "sessions/TEventRunner.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "observe/TLog.h"
#include "sessions/TSessionList.h"

namespace web {

namespace asio = boost::asio;

namespace {

// A user name longer than this is cut in the log: enough for any e-mail address.
constexpr std::size_t kLoggedUserName = 80;

TEventOutcome OutcomeOf(const TAnswer& answer) {
  switch (answer.status) {
    case 200: return answer.handlerError ? TEventOutcome::HandlerError : TEventOutcome::Ok;
    case 404: return TEventOutcome::SessionEnded;
    case 409: return TEventOutcome::OutOfOrder;
    case 503: return TEventOutcome::Busy;
    default: return TEventOutcome::Refused;
  }
}

}  // namespace

TEventRunner::TEventRunner(const TSessionSettings& config, TSessionList& sessions, asio::thread_pool& workers,
                           asio::thread_pool& database)
    : config_(config), sessions_(sessions), workers_(workers), database_(database) {
  if (!config_.createForm) return;
  if (config_.createMainModule) pristineModule_ = config_.createMainModule();
  pristine_ = config_.createForm();
  pristine_->TakeChanges();
}

void TEventRunner::Submit(const std::shared_ptr<TSession>& session, TSession::TQueued event) {
  if (session->Enqueue(std::move(event))) Start(session);
}

void TEventRunner::WindowClosed(const std::shared_ptr<TSession>& session) {
  TSession::TQueued closed;
  closed.windowClosed = true;
  Submit(session, std::move(closed));
}

void TEventRunner::Start(const std::shared_ptr<TSession>& session) {
  asio::post(workers_, [this, session] {
    if (session->Front().windowClosed) return Release(session);
    Check(session);
  });
}

void TEventRunner::Release(const std::shared_ptr<TSession>& session) {
  // Disconnecting may wait on the database too; with no room it is left to the session's end.
  if (!session->HasForm() || session->State() == TSession::TState::Ended) return Finish(session, {});
  if (databaseWaits_.fetch_add(1) >= config_.databaseWorkers + config_.databaseQueue) {
    --databaseWaits_;
    return Finish(session, {});
  }
  asio::post(database_, [this, session] {
    try {
      session->WindowClosed();
    } catch (const std::exception& e) {
      TLog::Warning("session " + session->Tag() + ": letting go of its database link failed: " + e.what());
    }
    --databaseWaits_;
    Finish(session, {});
  });
}

void TEventRunner::Check(const std::shared_ptr<TSession>& session) {
  TSession::TQueued& job = session->Front();
  std::optional<TAnswer> refusal;
  try {
    refusal = session->Accept(job.request, job.cameraOnly, pristine_.get(), [this] {
      // The session module comes first, as its form's owner.
      TSessionParts parts;
      parts.mainModule = config_.createMainModule();
      parts.form = config_.createForm();
      return parts;
    });
  } catch (const std::exception& e) {
    TLog::Error("session " + session->Tag() + ": its page could not be made: " + e.what());
    return Finish(session, {500, ProblemBody("unavailable", config_.messages.unavailable)});
  }
  if (refusal) return Finish(session, std::move(*refusal));
  if (session->State() == TSession::TState::Unproven && !sessions_.Prove(*session)) {
    if (session->State() == TSession::TState::Ended) return Finish(session, {404, ProblemBody("session-ended")});
    // Full since the page was made: this page gets no session after all.
    Metrics().Refused(TPageRefusal::Cap);
    sessions_.End(session, TEndReason::Evicted);
    return Finish(session, {503, ProblemBody("unavailable", config_.messages.unavailable)});
  }
  // Only an accepted event renews a session: refused ones cannot keep it alive.
  session->Touch(TSession::Clock::now());
  if (session->Traits(job.request).throttled) return Throttle(session);
  Handle(session);
}

void TEventRunner::Throttle(const std::shared_ptr<TSession>& session) {
  auto admission = throttle_.Admit(session->Address(), session->Guesser(), TSession::Clock::now());
  if (admission.declined) return Finish(session, session->Decline(session->Front().request, kBusy), TEventOutcome::Busy);
  if (admission.wait <= TSession::Clock::duration::zero()) return Handle(session);
  auto timer = std::make_shared<asio::steady_timer>(workers_, admission.wait);
  session->Hold(timer);
  // Cancelled when the session ends; either way the event goes on, and finds the session ended.
  timer->async_wait([this, session, timer](boost::system::error_code) { Handle(session); });
}

void TEventRunner::Handle(const std::shared_ptr<TSession>& session) {
  if (session->State() == TSession::TState::Ended) return Finish(session, {404, ProblemBody("session-ended")});
  if (!session->Traits(session->Front().request).waitsOnDatabase) return Finish(session, RunHandler(*session));
  if (databaseWaits_.fetch_add(1) >= config_.databaseWorkers + config_.databaseQueue) {
    --databaseWaits_;
    return Finish(session, session->Decline(session->Front().request, kBusy), TEventOutcome::Busy);
  }
  asio::post(database_, [this, session] {
    TAnswer answer = RunHandler(*session);
    --databaseWaits_;
    Finish(session, std::move(answer));
  });
}

TAnswer TEventRunner::RunHandler(TSession& session) {
  try {
    TAnswer answer = session.Run(session.Front().request);
    if (auto user = session.TakeFailedLogin()) {
      int failures = throttle_.Failed(session.Address(), session.Guesser(), TSession::Clock::now());
      TLog::Warning("login failed for user '" + rtl::Clip(*user, kLoggedUserName) + "' from " +
                    (session.Address().empty() ? "an unknown address" : session.Address()) + " (session " +
                    session.Tag() + ", " + std::to_string(failures) + " failed from this address)");
    }
    return answer;
  } catch (const std::exception& e) {
    // Handler errors are answered by Run; this is the server itself failing.
    TLog::Error("session " + session.Tag() + ": event failed: " + e.what());
    return {500, ProblemBody("unavailable", config_.messages.unavailable)};
  }
}

void TEventRunner::Finish(const std::shared_ptr<TSession>& session, TAnswer answer,
                          std::optional<TEventOutcome> outcome) {
  TSession::TQueued& job = session->Front();
  if (!job.windowClosed) {
    Metrics().Event(outcome.value_or(OutcomeOf(answer)));
    Metrics().Latency(TSession::Clock::now() - job.arrived);
    TSession::Done done = std::move(job.done);
    done(std::move(answer));
  }
  std::optional<TSessionParts> leftovers;
  bool more = session->PopFront(leftovers);
  if (leftovers) sessions_.Closer().Close(std::move(*leftovers), session->Tag(), session->EndReason());
  if (more) Start(session);
}

}  // namespace web
