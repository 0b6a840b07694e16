#pragma once
// The running server: one event loop per network thread, each owning the connections it
// accepted and running the events that touch no database; a pool for handlers that may wait
// on one; the session list, the event runner and the session time-out sweep; the connection
// table, a summary of what was refused, and the signals that stop it all: SIGINT at once,
// SIGTERM after a drain when one is set.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/TConnectionTable.h"
#include "net/TListener.h"
#include "http/TRequestHandler.h"
#include "app/TServerConfig.h"
#include "sessions/TEventRunner.h"
#include "sessions/TSessionList.h"

namespace web {

class TWebServer {
 public:
  explicit TWebServer(TServerConfig config);
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Raises the descriptor limit, loads TLS, binds the ports and starts serving; throws
  // EStartError naming the cause.
  void Start();
  // Blocks until SIGINT or SIGTERM, drains on SIGTERM when a drain time is set, then stops.
  void Run();
  // Stops listening, ends every session (its form and database connection) and waits a
  // bounded time; a handler stuck in a database driver past that is abandoned: the process exits.
  void Stop();

  // The threads that run connections when no number is set: one per core we may use.
  static unsigned DefaultNetworkThreads();

 private:
  void Listen(const std::string& bindAddress, unsigned short port, boost::asio::ssl::context* tls, const char* scheme,
              bool admin = false);
  void Sweep();
  void WatchSignals();
  // The next signal, or nothing when timeout passes first.
  std::optional<int> NextSignal(std::optional<std::chrono::steady_clock::duration> timeout);
  void Drain();
  // With a shared key: stop listening, let the events in flight finish, and go; the pages
  // make their sessions again on another instance (or this one restarted) at their next event.
  void HandOver(std::chrono::steady_clock::time_point deadline);
  void Summarize();
  // One WARN line of the sessions started and ended since the last, the per-session lines summed up.
  void SummarizeSessions();

  using TWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  TServerConfig config_;
  boost::asio::thread_pool database_;
  // Ends the sessions whose time is up, off the network loops: at a crowd's pace a sweep ends
  // thousands of sessions, and every connection of the loop that ran it waited meanwhile.
  boost::asio::thread_pool sweeper_{1};
  std::atomic<bool> sweeping_{false};
  TSessionList sessions_;
  TEventRunner runner_;
  TRequestHandler handler_;
  // Before the loops: connections still queued there leave the table as they go.
  std::optional<TConnectionTable> connections_;
  std::optional<boost::asio::ssl::context> tls_;
  // One loop per network thread; the first also runs the sweep and the signals.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<TWork> work_;
  boost::asio::steady_timer sweep_;
  boost::asio::signal_set signals_;
  std::mutex signalMutex_;
  std::condition_variable signalArrived_;
  std::deque<int> signalsSeen_;
  std::vector<std::shared_ptr<TListener>> listeners_;
  std::vector<std::thread> network_;
  std::chrono::steady_clock::time_point lastSummary_;
  std::array<std::uint64_t, 6> summarized_{};  // the counters at the last summary line
  std::chrono::steady_clock::time_point lastSessionSummary_;
  std::array<std::uint64_t, 2> sessionsSummarized_{};  // started and ended at the last sessions line
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace web
