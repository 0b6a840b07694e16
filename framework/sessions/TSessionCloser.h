#pragma once
// Destroys what ended sessions leave (forms, database connections, session modules) on
// threads of its own, a few at a time: a slow close never holds a thread that runs events,
// nor the session list's locks. Now and then it hands freed memory back to the system.
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <string>

#include "sessions/TSession.h"

namespace web {

class TSessionCloser {
 public:
  TSessionCloser();
  ~TSessionCloser();
  TSessionCloser(const TSessionCloser&) = delete;
  TSessionCloser& operator=(const TSessionCloser&) = delete;

  // From any thread; the parts are destroyed later, form first, and the end is logged.
  void Close(TSessionParts parts, std::string tag, TEndReason reason);
  // Returns free heap to the system if anything was freed since the last time.
  void TrimIfFreed();
  // Counts memory freed elsewhere (a session without a form), so the next trim runs.
  void NoteFreed() { freedSinceTrim_.store(true, std::memory_order_relaxed); }
  // Closes waiting or running.
  std::size_t Pending() const { return pending_.load(); }
  // Waits for every close handed in so far.
  void Join();

 private:
  boost::asio::thread_pool pool_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> freedSinceTrim_{false};
};

}  // namespace web
