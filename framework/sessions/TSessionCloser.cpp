#include "sessions/TSessionCloser.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "observe/TLog.h"
#include "observe/TMetrics.h"

namespace web {

namespace {

// Closes at once: a driver's close may take a lock shared by every connection, so more
// threads would mostly wait on each other, and two keep a slow close from holding up the rest.
constexpr unsigned kCloserThreads = 2;

}  // namespace

TSessionCloser::TSessionCloser() : pool_(kCloserThreads) {}

TSessionCloser::~TSessionCloser() { Join(); }

void TSessionCloser::Close(TSessionParts parts, std::string tag, TEndReason reason) {
  ++pending_;
  boost::asio::post(pool_, [this, parts = std::make_shared<TSessionParts>(std::move(parts)), tag = std::move(tag),
                            reason]() mutable {
    // The session module comes first and goes last, as its form's owner.
    parts->form.reset();
    parts->mainModule.reset();
    parts.reset();
    Metrics().sessionsClosed++;
    if (TLog::Enabled(TLog::TLevel::Info)) {
      TLog::Info("session " + tag + " ended (" + std::string(EndReasonName(reason)) +
                 "): form and database connection closed");
    }
    freedSinceTrim_.store(true, std::memory_order_relaxed);
    --pending_;
  });
}

void TSessionCloser::TrimIfFreed() {
  if (!freedSinceTrim_.exchange(false)) return;
  // glibc keeps freed pages of its arenas; after a wave of ends that is hundreds of MB.
  boost::asio::post(pool_, [] { malloc_trim(0); });
}

void TSessionCloser::Join() { pool_.join(); }

}  // namespace web
