#pragma once
// One browser session. A page load makes only this small record (id, times, address); the
// session module and form are created at the page's first event, since a fresh page is the
// same for everyone. Events run one at a time through the session's own queue; whichever
// pool runs one, the next starts only when it is answered.
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/TEventRequest.h"
#include "sessions/TLoginThrottle.h"
#include "sessions/TPageSeal.h"
#include "observe/TMetrics.h"
#include "sessions/TSessionSettings.h"
#include "sessions/TUniGUIMainModule.h"
#include "ui/TUnimForm.h"

namespace web {

// Bytes as lower-case hexadecimal digits.
std::string Hex(const unsigned char* bytes, std::size_t size);

// An answer to an event: what became of it and the JSON body the page reads. The HTTP side
// picks the status from the outcome.
struct TAnswer {
  TEventOutcome outcome = TEventOutcome::Ok;
  std::string body;
  std::string device;  // after a login: a device proof (sealed) for the browser to keep, else ""
};

// What a session leaves to be destroyed when it ends: its form (and database connection) first.
struct TSessionParts {
  std::unique_ptr<TUniGUIMainModule> mainModule;
  std::unique_ptr<ui::TUnimForm> form;
};

// The name of an end reason, as the log and the metrics print it.
std::string_view EndReasonName(TEndReason reason);

class TSession : public std::enable_shared_from_this<TSession> {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(TAnswer)>;
  // Unproven: a page without an accepted event yet. Anonymous: its first event taken, nobody
  // logged in. LoggedIn: a login succeeded in it. Closing: the window closed, awaiting its
  // grace. The three between count against the caps. Ended: out of the list. The session list
  // makes every change but the end of a page with no event.
  enum class TState : unsigned char { Unproven, Anonymous, LoggedIn, Closing, Ended };

  struct TQueued {
    TEventRequest request;
    ui::TEndpoint endpoint = ui::TEndpoint::Event;  // where the browser sent it
    Done done;
    Clock::time_point arrived;
    bool windowClosed = false;  // not an event: the form lets go of its database link
    std::optional<TLoginThrottle::TAttempt> attempt;  // a throttled event admitted, not yet settled
  };

  TSession(std::string id, std::string address, Clock::time_point now);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  const std::string& Id() const { return id_; }
  // A short hash of the id: names the session in the log without giving it away.
  const std::string& Tag() const { return tag_; }
  const std::string& Address() const { return address_; }
  TState State() const { return state_.load(); }
  bool ChangeState(TState from, TState to) { return state_.compare_exchange_strong(from, to); }
  // Marks the session ended for this reason; returns the state it was in.
  TState EndState(TEndReason reason) {
    endReason_.store(reason);
    return state_.exchange(TState::Ended);
  }
  TEndReason EndReason() const { return endReason_.load(); }
  // A login succeeded before the page's first event was counted: it is counted as someone's.
  void MarkLoggedIn() { loggedIn_.store(true); }
  bool MarkedLoggedIn() const { return loggedIn_.load(); }

  // From any thread: queues an event. True when none was running: the caller starts the run.
  bool Enqueue(TQueued event);
  // The event being run; only by whoever runs it. It stays where it is while others queue.
  TQueued& Front() {
    std::lock_guard lock(queueMutex_);
    return queue_.front();
  }
  // The front event is answered. True when another waits (the run goes on); otherwise the run
  // stops, and a session ended meanwhile hands back its parts to be destroyed.
  bool PopFront(std::optional<TSessionParts>& leftovers);
  // Takes the parts of an ended session when no event runs; else they come out of PopFront.
  std::optional<TSessionParts> ReleaseIfIdle();
  // An event is being run (or held by the throttle, or waiting on the database) right now.
  bool Running() {
    std::lock_guard lock(queueMutex_);
    return running_;
  }
  // A throttled event waiting for its time; cancelled when the session ends.
  void Hold(std::shared_ptr<boost::asio::steady_timer> timer);
  void CancelHold();

  // Only while running an event. An answer when the event is refused (or is a retry);
  // otherwise the form exists (created for a first event with create, once pristine, a
  // fresh form, would take it) and the event may run.
  // seal (may be null): the page's state goes with answers that change it.
  std::optional<TAnswer> Accept(const TEventRequest& request, ui::TEndpoint endpoint, const ui::TUnimForm* pristine,
                                const std::function<TSessionParts()>& create, const TPageSeal* seal = nullptr);
  // Before its first event: the session is made again from a page's state, whatever seq comes.
  void Resume(boost::json::value state) { resumeFrom_ = std::move(state); }
  ui::THandlerTraits Traits(const TEventRequest& request) const;
  // Applies the browser's state, runs the handler and records the answer for retries.
  TAnswer Run(const TEventRequest& request);
  // Applies the browser's state and answers "busy" without running the handler.
  TAnswer Decline(const TEventRequest& request, std::string message);
  std::optional<std::string> TakeFailedLogin() { return form_->TakeFailedLogin(); }
  // The account a throttled event guesses at: the text it brings for the field, or the field's own.
  std::string AccountOf(const TEventRequest& request) const;
  bool HasForm() const { return form_ != nullptr; }
  void WindowClosed() { form_->WindowClosed(); }

  // From any thread.
  void Touch(Clock::time_point now);
  void NoticeClose(Clock::time_point now);
  // When the last accepted event arrived (or the page was made), in the clock's ticks.
  Clock::rep LastActive() const { return lastRequest_.load(std::memory_order_relaxed); }
  // Why the session is over at this time, or nothing while it lives.
  std::optional<TEndReason> ExpiryReason(Clock::time_point now, const TSessionTimings& timings) const;

  // The short hash the log uses for an id.
  static std::string TagOf(std::string_view id);

 private:
  std::optional<TAnswer> Refusal(const TEventRequest& request, ui::TEndpoint endpoint, const ui::TUnimForm* form);
  TAnswer Record(const TEventRequest& request, boost::json::value error, TEventOutcome outcome);
  // The page's state sealed into the answer when it changed or its seal grows old.
  void AttachState(boost::json::object& answer);
  static Clock::rep Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  const std::string id_;
  const std::string tag_;
  const std::string address_;
  std::atomic<TState> state_{TState::Unproven};
  std::atomic<TEndReason> endReason_{TEndReason::Shutdown};
  std::atomic<bool> loggedIn_{false};

  // Touched only by whoever runs the front event.
  std::unique_ptr<TUniGUIMainModule> mainModule_;
  std::unique_ptr<ui::TUnimForm> form_;
  std::int64_t lastSeq_ = 0;
  std::string lastAnswer_;
  bool refusalLogged_ = false;  // a refused event was logged: the next ones are not
  const TPageSeal* seal_ = nullptr;
  const ui::TUnimForm* pristine_ = nullptr;
  std::optional<boost::json::value> resumeFrom_;
  std::string sealedState_;     // the state the page was last sent, as sealed
  Clock::time_point sealedAt_;  // when

  std::mutex queueMutex_;
  // The front runs; a list, so that events queued from other threads meanwhile never move it.
  std::list<TQueued> queue_;
  bool running_ = false;
  std::shared_ptr<boost::asio::steady_timer> held_;

  const Clock::time_point created_;
  std::atomic<Clock::rep> lastRequest_;
  std::atomic<Clock::rep> closedAt_{0};  // 0: the window is open
};

}  // namespace web
