#pragma once
// Runs each session's events, one at a time and in order, on the pool that suits them.
// Checks and handlers that touch no database run on the workers; a handler declared as
// waiting on the database runs on the database pool, which takes only as many as it has
// threads: past that the event is declined at once, so a hanging database stalls only the
// sessions waiting on it and never queues the rest. A throttled handler (a login) is held
// on a timer while the throttle says so, never by sleeping on a thread.
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "sessions/TLoginThrottle.h"
#include "sessions/TSessionSettings.h"
#include "sessions/TSession.h"

namespace web {

class TSessionList;

class TEventRunner {
 public:
  // What a declined event tells the user.
  static constexpr const char* kBusy = "Server busy, please try again";

  TEventRunner(const TSessionSettings& config, TSessionList& sessions, boost::asio::thread_pool& workers,
               boost::asio::thread_pool& database);

  // Queues the event on its session; done gets the answer once, from a pool's thread.
  void Submit(const std::shared_ptr<TSession>& session, TSession::TQueued event);
  // The window closed: in turn with its events, the form lets go of its database link.
  void WindowClosed(const std::shared_ptr<TSession>& session);
  // Handlers waiting on the database right now.
  unsigned DatabaseWaits() const { return databaseWaits_.load(); }

 private:
  void Start(const std::shared_ptr<TSession>& session);
  void Check(const std::shared_ptr<TSession>& session);
  void Release(const std::shared_ptr<TSession>& session);
  void Throttle(const std::shared_ptr<TSession>& session);
  void Handle(const std::shared_ptr<TSession>& session);
  TAnswer RunHandler(TSession& session);
  // Answers the front event, counts its outcome and starts the next.
  void Finish(const std::shared_ptr<TSession>& session, TAnswer answer);

  const TSessionSettings& config_;
  TSessionList& sessions_;
  boost::asio::thread_pool& workers_;
  boost::asio::thread_pool& database_;
  std::atomic<unsigned> databaseWaits_{0};
  TLoginThrottle throttle_;
  // A fresh form, never run: a first event is checked against it before a session gets a
  // form of its own, so a refused one costs none. Only read, from any worker.
  std::unique_ptr<TUniGUIMainModule> pristineModule_;
  std::unique_ptr<ui::TUnimForm> pristine_;
};

}  // namespace web
