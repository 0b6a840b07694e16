#pragma once
// The server's counters, read by the metrics route. Plain atomics: every event path may
// bump them from any thread without a lock; readers accept a slightly torn snapshot.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace web {

// Why a session ended; the names are what the metrics route prints. MadeRoom: ended, as nobody's
// yet, for a newcomer at a session cap.
enum class TEndReason : unsigned { Idle, NoFirstEvent, WindowClosed, Evicted, Shutdown, MadeRoom, Count };
// What a session is to the caps. Unproven: a page without an accepted event, in a pool of its own.
// Anonymous: its first event taken, nobody logged in. LoggedIn: someone's. Closing: its window
// closed, waiting its grace. All but unproven count against the caps; closing and anonymous ones
// are ended to make room.
enum class TSessionKind : unsigned { Unproven, Anonymous, LoggedIn, Closing, Count };
// What became of an event: run (its handler may have raised), or not run and why. Refused: a
// malformed request or one the page could not have sent; AtCap: a first event past a session
// cap; Failed: the server itself failed (the page could not be made).
enum class TEventOutcome : unsigned { Ok, HandlerError, Refused, OutOfOrder, SessionEnded, Busy, AtCap, Failed, Count };
// Why a page got no session.
enum class TPageRefusal : unsigned { Cap, PerAddress, Draining, NotAPage, Count };

// The connection table's totals since start (refusals, sheds and failed accepts) and its idle count.
struct TConnectionCounts {
  std::uint64_t refusedTotal = 0;
  std::uint64_t refusedPerAddress = 0;
  std::uint64_t shed = 0;
  std::uint64_t acceptFailures = 0;
  std::uint64_t idle = 0;  // not a total: the keep-alive connections idle right now
};

struct TMetrics {
  using Counter = std::atomic<std::uint64_t>;
  // Upper bounds of the event-latency histogram, in seconds.
  static constexpr std::array<double, 10> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

  Counter sessionsStarted{0};
  // Pages whose first event made them live sessions, and such sessions closed: what the log's
  // per-session lines say, summed up once a minute.
  Counter sessionsProven{0};
  Counter sessionsClosed{0};
  Counter sessionsResumed{0};  // made again from a page's sealed state
  Counter resumesRefused{0};   // a sealed state that did not open, or named an ended or held session
  std::array<Counter, static_cast<unsigned>(TEndReason::Count)> sessionsEnded{};
  std::array<Counter, static_cast<unsigned>(TEventOutcome::Count)> events{};
  std::array<Counter, static_cast<unsigned>(TPageRefusal::Count)> refusedPages{};
  std::array<Counter, kLatencyBounds.size() + 1> latencyBuckets{};  // last: above every bound
  std::atomic<double> latencySum{0};
  std::atomic<std::int64_t> openConnections{0};
  Counter bodiesRefused{0};  // refused before a byte was read: no room for them in memory
  std::array<Counter, static_cast<unsigned>(TSessionKind::Count)> madeRoom{};  // ended to make room, by kind

  void Ended(TEndReason reason) { sessionsEnded[static_cast<unsigned>(reason)]++; }
  void Event(TEventOutcome outcome) { events[static_cast<unsigned>(outcome)]++; }
  void Refused(TPageRefusal reason) { refusedPages[static_cast<unsigned>(reason)]++; }
  void MadeRoom(TSessionKind kind) { madeRoom[static_cast<unsigned>(kind)]++; }
  void Latency(std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    unsigned bucket = 0;
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
    latencyBuckets[bucket]++;
    latencySum.fetch_add(seconds, std::memory_order_relaxed);
  }
};

// The process's one set of counters.
inline TMetrics& Metrics() {
  static TMetrics metrics;
  return metrics;
}

}  // namespace web
