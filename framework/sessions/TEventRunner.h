#pragma once
// Runs each session's events, one at a time and in order. An event that touches no database
// runs at once on the thread that brought it (a network loop: it takes microseconds, less
// than a hand-off would); a handler declared as waiting on the database runs on the database
// pool, which takes only as many as it has threads and queue: past that the event is
// declined at once, so a hanging database stalls only the sessions waiting on it. A session's
// later events run wherever its previous one ended. A throttled handler (a login) waits its
// turn in the throttle and is held on a timer while the throttle says so, never by sleeping on
// a thread; a login gives the browser a device proof, sealed for the account.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "sessions/TLoginThrottle.h"
#include "sessions/TSession.h"
#include "sessions/TSessionRoster.h"
#include "sessions/TSessionSettings.h"

namespace web {

class TEventRunner {
 public:
  // What a declined event tells the user.
  static constexpr const char* kBusy = "Server busy, please try again";

  TEventRunner(const TSessionSettings& config, TSessionRoster& sessions, boost::asio::thread_pool& database);
  ~TEventRunner();
  TEventRunner(const TEventRunner&) = delete;
  TEventRunner& operator=(const TEventRunner&) = delete;

  // Queues the event on its session; done gets the answer once, on the thread that ran it.
  void Submit(const std::shared_ptr<TSession>& session, TSession::TQueued event);
  // The window closed: in turn with its events, the form lets go of its database link.
  void WindowClosed(const std::shared_ptr<TSession>& session);
  // Handlers waiting on the database right now.
  unsigned DatabaseWaits() const { return databaseWaits_.load(); }

 private:
  // Runs the front events until one goes on elsewhere (the database pool, a timer) or none is left.
  void Drive(const std::shared_ptr<TSession>& session);
  // Each step below returns true when the front event goes on elsewhere, which then resumes.
  bool Step(const std::shared_ptr<TSession>& session);
  bool Release(const std::shared_ptr<TSession>& session);
  bool Check(const std::shared_ptr<TSession>& session);
  bool Throttle(const std::shared_ptr<TSession>& session);
  // A throttled event's turn has come: it runs after start.wait, or it is declined.
  bool Start(const std::shared_ptr<TSession>& session, TLoginThrottle::TStart start);
  // Resumes on the clock's thread the attempts a throttle call let go, and asks it again when due.
  void Dispatch(TLoginThrottle::TReleased released);
  void Settle(TSession& session, TLoginThrottle::TVerdict verdict);
  bool Handle(const std::shared_ptr<TSession>& session);
  TAnswer RunHandler(TSession& session);
  enum class TWhere { Declined, Here, Away };
  // Runs work (which makes the front event's answer) on the database pool, or here when this
  // thread is already one of the pool's; declined when the pool and its queue are full.
  template <class Work>
  TWhere OnDatabase(const std::shared_ptr<TSession>& session, Work work);
  // Answers the front event and counts its outcome. Returns false, for the steps that end with it.
  bool Answer(const std::shared_ptr<TSession>& session, TAnswer answer);
  // The front event is over: true when another waits.
  bool Advance(const std::shared_ptr<TSession>& session);
  // Where work that went elsewhere comes back: the session's next events run on from here.
  void Resume(const std::shared_ptr<TSession>& session);

  const TSessionSettings& config_;
  // Seals the page's state into answers that change it.
  const TPageSeal pageSeal_;
  TSessionRoster& sessions_;
  boost::asio::thread_pool& database_;
  std::atomic<unsigned> databaseWaits_{0};
  TLoginThrottle throttle_;
  // Throttled logins wait on a clock of their own: with every database thread hung, a held
  // login still comes due and is declined or queued, instead of waiting for a free thread.
  boost::asio::io_context clock_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> clockWork_{clock_.get_executor()};
  std::thread clockThread_{[this] { clock_.run(); }};
};

}  // namespace web
