#include "app/TWebServer.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "rtl/EStartError.h"
#include "observe/TLog.h"
#include "observe/TMetrics.h"
#include "net/TTlsContext.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How often session time-outs are looked at: well inside the 5 s close grace.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// What was refused or shed goes to the log as one line per this interval, never a line each;
// freed memory goes back to the system as often.
constexpr auto kSummaryInterval = std::chrono::seconds(10);
// How long a stop waits for running handlers: a database call may hang for good, and a
// service manager kills a process that takes more than a few seconds more.
constexpr auto kStopWait = std::chrono::seconds(5);
// The sessions started and ended are summed up once a minute: at --log-level warn the one
// trace of a busy server's sessions, where a line each would be gigabytes a day.
constexpr auto kSessionSummaryInterval = std::chrono::minutes(1);
// While draining, how often the count of live sessions is looked at.
constexpr auto kDrainPoll = std::chrono::milliseconds(100);
// A hand-over first goes on listening this long, refusing new pages: a page served just before
// the signal sends its first event here, as its session has no state to be made again from yet.
constexpr auto kHandOverGrace = std::chrono::seconds(1);
// A hand-over goes once no event has been in flight for this long: a proxy's request already
// on its way over a kept connection is answered, not cut.
constexpr auto kHandOverQuiet = std::chrono::milliseconds(300);
// Connections take at most this share (1/2) of the descriptors by default; the rest are for
// database connections (one per logged-in session), files and the log.
constexpr rlim_t kConnectionShareDivisor = 2;

std::string Seconds(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000.0);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

// Raises the soft limit on descriptors to the hard one; returns the limit now in force.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // On failure the old limit stays; the line below names the one in force.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  TLog::Info("file descriptors: at most " + std::to_string(limit.rlim_cur) +
             (limit.rlim_cur > before ? " (raised from " + std::to_string(before) + ")" : " (the hard limit)"));
  return limit.rlim_cur;
}

}  // namespace

unsigned TWebServer::DefaultNetworkThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Each loop is run by one thread alone: its scheduler takes no locks for other threads.
constexpr int kOneThread = 1;

std::vector<std::unique_ptr<asio::io_context>> Loops(unsigned count) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(kOneThread));
  return loops;
}

}  // namespace

TWebServer::TWebServer(TServerConfig config)
    : config_(std::move(config)),
      database_(config_.databaseWorkers),
      sessions_(config_),
      runner_(config_, sessions_, database_),
      handler_(config_, sessions_, runner_),
      loops_(Loops(config_.network.networkThreads ? config_.network.networkThreads : DefaultNetworkThreads())),
      sweep_(*loops_.front()),
      signals_(*loops_.front(), SIGINT, SIGTERM) {}

TWebServer::~TWebServer() { Stop(); }

void TWebServer::Listen(const std::string& bindAddress, unsigned short port, asio::ssl::context* tls,
                        const char* scheme, bool admin) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(bindAddress, ec);
  if (ec) throw EStartError("the address to listen on '" + bindAddress + "' is not an IP address");
  std::vector<asio::io_context*> loops;
  for (const auto& loop : loops_) loops.push_back(loop.get());
  TListener::TPort shared{tcp::endpoint(address, port), handler_, *connections_, tls, admin};
  std::vector<std::shared_ptr<TListener>> listening;
  // The admin port sees a probe now and then: one listener is plenty.
  if (admin) loops.resize(1);
  if (config_.network.acceptPerLoop) {
    listening = TListener::PerLoop(loops, shared);
  } else {
    listening.push_back(TListener::Dispatching(loops, shared));
  }
  tcp::endpoint bound = listening.front()->LocalEndpoint();
  TLog::Info(std::string(scheme) + " listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()) +
             (tls ? " (TLS 1.2 only, certificate " + config_.certFile.string() + ")" : ""));
  listeners_.insert(listeners_.end(), listening.begin(), listening.end());
}

void TWebServer::Start() {
  rlim_t descriptors = RaiseDescriptorLimit();
  const TNetworkSettings& network = config_.network;
  std::size_t total = network.maxConnections;
  if (total == 0) total = std::max<std::size_t>(1, descriptors / kConnectionShareDivisor);
  // A shard per loop: a request's idle and busy marks take only its own loop's lock.
  connections_.emplace(TConnectionTable::TLimits{total, network.maxConnectionsPerAddress}, handler_.Proxies(),
                       loops_.size());
  handler_.WatchConnections(&*connections_);
  if (config_.tlsEnabled) {
    tls_.emplace(TTlsContext::Create(config_.certFile, config_.keyFile, config_.rootCertFile, config_.cipherList));
  }
  Listen(config_.bindAddress, config_.httpPort, nullptr, "HTTP");
  if (tls_) Listen(config_.bindAddress, config_.httpsPort, &*tls_, "HTTPS");
  if (network.adminPort) Listen(network.adminBind, *network.adminPort, nullptr, "admin HTTP", true);
  for (const auto& listener : listeners_) listener->Run();
  WatchSignals();
  lastSessionSummary_ = std::chrono::steady_clock::now();
  Sweep();
  started_ = true;
  for (const auto& loop : loops_) {
    // A loop with no connection yet still waits for its first one.
    work_.push_back(asio::make_work_guard(*loop));
    network_.emplace_back([&loop = *loop] { loop.run(); });
  }
  handler_.SetListening(true);
  const TSessionTimings& t = config_.timings;
  TLog::Info("serving: " + std::to_string(loops_.size()) + " network threads, " +
             (network.acceptPerLoop ? "a listener each" : "one listener handing connections round") + ", " +
             std::to_string(config_.databaseWorkers) + " database workers, at most " +
             std::to_string(t.maxSessions) + " live sessions (" + std::to_string(t.maxPerAddress) + " per address, " +
             std::to_string(t.maxUnproven) + " awaiting a first event); a session ends " + Seconds(t.idle) +
             " idle, " + Seconds(t.firstEvent) + " without a first event, " + Seconds(t.closeGrace) +
             " after its window closed; at most " + std::to_string(total) + " connections, " +
             std::to_string(network.maxConnectionsPerAddress) + " per address" +
             (network.basePath.empty() ? "" : "; under " + network.basePath) +
             (config_.instanceId.empty() ? "" : "; instance " + config_.instanceId));
}

void TWebServer::WatchSignals() {
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (ec) return;
    TLog::Info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    {
      std::lock_guard lock(signalMutex_);
      signalsSeen_.push_back(signal);
    }
    signalArrived_.notify_all();
    // A second signal during a drain cuts it short.
    WatchSignals();
  });
}

std::optional<int> TWebServer::NextSignal(std::optional<std::chrono::steady_clock::duration> timeout) {
  std::unique_lock lock(signalMutex_);
  auto arrived = [this] { return !signalsSeen_.empty(); };
  if (timeout) {
    if (!signalArrived_.wait_for(lock, *timeout, arrived)) return std::nullopt;
  } else {
    signalArrived_.wait(lock, arrived);
  }
  int signal = signalsSeen_.front();
  signalsSeen_.pop_front();
  return signal;
}

void TWebServer::Sweep() {
  auto now = TSession::Clock::now();
  // One sweep at a time: a sweep still running when the timer comes again covers this one.
  if (!sweeping_.exchange(true)) {
    asio::post(sweeper_, [this, now] {
      sessions_.EndExpired(now);
      sweeping_.store(false);
    });
  }
  connections_->Report(now);
  if (std::chrono::steady_clock::now() - lastSummary_ >= kSummaryInterval) Summarize();
  if (std::chrono::steady_clock::now() - lastSessionSummary_ >= kSessionSummaryInterval) SummarizeSessions();
  sweep_.expires_after(kSweepInterval);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
}

void TWebServer::Summarize() {
  lastSummary_ = std::chrono::steady_clock::now();
  sessions_.Closer().TrimIfFreed();
  TMetrics& m = Metrics();
  auto pages = [&](TPageRefusal r) { return m.refusedPages[static_cast<unsigned>(r)].load(); };
  auto events = [&](TEventOutcome o) { return m.events[static_cast<unsigned>(o)].load(); };
  std::array<std::uint64_t, 6> now{pages(TPageRefusal::Cap), pages(TPageRefusal::PerAddress),
                                   pages(TPageRefusal::NotAPage),
                                   m.sessionsEnded[static_cast<unsigned>(TEndReason::Evicted)].load(),
                                   events(TEventOutcome::Refused) + events(TEventOutcome::OutOfOrder),
                                   events(TEventOutcome::Busy)};
  std::array<std::uint64_t, 6> d{};
  for (std::size_t i = 0; i < now.size(); ++i) d[i] = now[i] - summarized_[i];
  summarized_ = now;
  if (d == std::array<std::uint64_t, 6>{}) return;
  TLog::Warning("in the last " + std::to_string(kSummaryInterval.count()) + " s: pages refused " +
                std::to_string(d[0]) + " at the cap, " + std::to_string(d[1]) + " at the cap per address, " +
                std::to_string(d[2]) + " not a page load; " + std::to_string(d[3]) +
                " unproven sessions dropped; events refused " + std::to_string(d[4]) + ", declined busy " +
                std::to_string(d[5]) + " (" + std::to_string(sessions_.Live()) + " live sessions)");
}

void TWebServer::SummarizeSessions() {
  auto now = std::chrono::steady_clock::now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastSessionSummary_).count();
  lastSessionSummary_ = now;
  std::array<std::uint64_t, 2> counts{Metrics().sessionsProven.load(), Metrics().sessionsClosed.load()};
  std::uint64_t started = counts[0] - sessionsSummarized_[0];
  std::uint64_t ended = counts[1] - sessionsSummarized_[1];
  sessionsSummarized_ = counts;
  if (started == 0 && ended == 0) return;
  TLog::Warning("sessions in the last " + std::to_string(seconds) + " s: " + std::to_string(started) + " started, " +
                std::to_string(ended) + " ended (" + std::to_string(sessions_.Live()) + " live)");
}

void TWebServer::Run() {
  int signal = *NextSignal(std::nullopt);
  if (signal == SIGTERM && config_.network.drainTimeout.count() > 0) Drain();
  Stop();
}

void TWebServer::Drain() {
  handler_.Drain();
  auto deadline = std::chrono::steady_clock::now() + config_.network.drainTimeout;
  if (config_.sealer && !config_.sealer->IsEphemeral()) return HandOver(deadline);
  TLog::Info("draining: new pages are refused; " + std::to_string(sessions_.Live()) + " live sessions go on for up to " +
             Seconds(config_.network.drainTimeout));
  while (sessions_.Live() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (NextSignal(kDrainPoll)) {
      TLog::Info("drain cut short by a second signal");
      break;
    }
  }
  TLog::Info("drain over: " + std::to_string(sessions_.Live()) + " sessions still live");
}

void TWebServer::HandOver(std::chrono::steady_clock::time_point deadline) {
  TLog::Info("draining: handing over " + std::to_string(sessions_.Live()) +
             " live sessions; no new connections, events in flight finish (for up to " +
             Seconds(config_.network.drainTimeout) + "), then each page makes its session again elsewhere");
  auto graceOver = std::min(deadline, std::chrono::steady_clock::now() + kHandOverGrace);
  while (std::chrono::steady_clock::now() < graceOver) {
    if (NextSignal(kDrainPoll)) break;
  }
  handler_.SetListening(false);
  handler_.CloseConnections();
  for (const auto& listener : listeners_) listener->Stop();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    // Kept connections close as they fall idle, so that the proxy sends nothing more on them.
    connections_->ShedIdle();
    auto now = std::chrono::steady_clock::now();
    if (handler_.EventsInFlight() > 0) quietSince = now;
    if (now - quietSince >= kHandOverQuiet) break;
    if (NextSignal(kDrainPoll / 10)) {
      TLog::Info("hand-over cut short by a second signal");
      break;
    }
  }
  TLog::Info("hand-over done: " + std::to_string(handler_.EventsInFlight()) + " events still in flight, " +
             std::to_string(sessions_.Live()) + " sessions to be made again from their pages");
}

void TWebServer::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  handler_.SetListening(false);
  for (const auto& listener : listeners_) listener->Stop();
  // No new request can arrive once the network threads are gone.
  work_.clear();
  for (const auto& loop : loops_) loop->stop();
  for (auto& thread : network_) thread.join();
  // The timer that starts sweeps ran on a loop: no sweep starts after the one running now.
  sweeper_.join();
  handler_.StopFiles();
  std::size_t live = sessions_.Count();
  sessions_.EndAll(TEndReason::Shutdown);
  // Waits for every handler still running and every session's close, up to kStopWait.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([this, done] {
    database_.join();
    sessions_.Closer().Join();
    done->set_value();
  }).detach();
  if (finished.wait_for(kStopWait) == std::future_status::timeout) {
    TLog::Warning("stopped with " + std::to_string(runner_.DatabaseWaits()) +
                  " handlers still waiting on the database after " + Seconds(kStopWait) + "; exiting without them");
    TLog::Flush();
    std::fflush(stderr);
    // Those threads are inside a driver call that nothing can interrupt: leave them to the exit.
    std::_Exit(EXIT_SUCCESS);
  }
  Summarize();
  SummarizeSessions();
  TLog::Info("stopped; " + std::to_string(live) + " sessions ended");
  TLog::Flush();
}

}  // namespace web
