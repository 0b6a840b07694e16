/*
 * Runs the server from start to stop. Start opens the listeners and launches the network threads,
 * which run context_ and with it the connections, the signal wait and the periodic sweep. Run
 * blocks its caller until WatchSignals hands over a signal through a queue guarded by
 * signalMutex_, then drains if configured and calls Stop. Start has to come before Run, since
 * without network threads no signal is ever delivered.
 */
#include "TWebServer.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "EStartError.h"
#include "TLog.h"
#include "TTlsContext.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How often session time-outs are looked at: well inside the 5 s close grace.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// While draining, how often the count of live sessions is looked at.
constexpr auto kDrainPoll = std::chrono::milliseconds(100);
// Connections take at most this share (1/2) of the descriptors by default; the rest are for
// database connections (one per logged-in session), files and the log.
constexpr rlim_t kConnectionShareDivisor = 2;

// Drops trailing zeros, then a bare point: 1500 ms goes from "1.500000" to "1.5 s", and 600000 ms
// from "600.000000" through "600." to "600 s".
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

// Counts the cores this process may run on, not those of the machine: pinned to 2 of 16, it gives
// 2. hardware_concurrency may return 0 when it can't tell, hence the minimum of 1.
unsigned TWebServer::DefaultNetworkThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Members are initialised in the order the class declares them, whatever the order here, so
// config_ must be declared before the members that read it or keep a reference to it.
TWebServer::TWebServer(TServerConfig config)
    : config_(std::move(config)),
      workers_(config_.workers),
      sessions_(config_, workers_),
      handler_(config_, sessions_),
      sweep_(context_),
      signals_(context_, SIGINT, SIGTERM) {}

TWebServer::~TWebServer() { Stop(); }

std::shared_ptr<TListener> TWebServer::Listen(const std::string& bindAddress, unsigned short port,
                                              asio::ssl::context* tls, const char* scheme, bool admin) {
  boost::system::error_code ec;
  // Parses numeric addresses only and resolves no names, so "localhost" is refused.
  asio::ip::address address = asio::ip::make_address(bindAddress, ec);
  if (ec) throw EStartError("the address to listen on '" + bindAddress + "' is not an IP address");
  auto listener = std::make_shared<TListener>(context_, tcp::endpoint(address, port), handler_, *connections_, tls, admin);
  // Asked of the listener because port 0 lets the system choose; the log then shows the real port.
  tcp::endpoint bound = listener->LocalEndpoint();
  TLog::Info(std::string(scheme) + " listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()) +
             (tls ? " (TLS 1.2 only, certificate " + config_.certFile.string() + ")" : ""));
  return listener;
}

void TWebServer::Start() {
  rlim_t descriptors = RaiseDescriptorLimit();
  const TNetworkSettings& network = config_.network;
  std::size_t total = network.maxConnections;
  // With 65536 descriptors this allows 32768 connections.
  if (total == 0) total = std::max<std::size_t>(1, descriptors / kConnectionShareDivisor);
  // Must exist before the first Listen, which dereferences connections_.
  connections_.emplace(TConnectionTable::TLimits{total, network.maxConnectionsPerAddress}, handler_.Proxies());
  handler_.WatchConnections(&*connections_);
  if (config_.tlsEnabled) {
    tls_.emplace(TTlsContext::Create(config_.certFile, config_.keyFile, config_.rootCertFile, config_.cipherList));
  }
  listeners_.push_back(Listen(config_.bindAddress, config_.httpPort, nullptr, "HTTP"));
  if (tls_) listeners_.push_back(Listen(config_.bindAddress, config_.httpsPort, &*tls_, "HTTPS"));
  if (network.adminPort) listeners_.push_back(Listen(network.adminBind, *network.adminPort, nullptr, "admin HTTP", true));
  // Runs only after every Listen has succeeded, so a bad address or port stops the start before
  // any listener is running.
  for (const auto& listener : listeners_) listener->Run();
  WatchSignals();
  // The signal wait and the sweep timer are pending before the threads start, because
  // context_.run() returns as soon as it has no work left.
  Sweep();
  // Set before the threads are created, since Stop does nothing without it and would leave them
  // unjoined if a later step threw.
  started_ = true;
  unsigned threads = network.networkThreads ? network.networkThreads : DefaultNetworkThreads();
  for (unsigned i = 0; i < threads; ++i) network_.emplace_back([this] { context_.run(); });
  handler_.SetListening(true);
  const TSessionTimings& t = config_.timings;
  TLog::Info("serving: " + std::to_string(threads) + " network threads, " + std::to_string(config_.workers) +
             " workers, at most " + std::to_string(t.maxSessions) + " sessions; a session ends " + Seconds(t.idle) +
             " idle, " + Seconds(t.firstEvent) + " without a first event, " + Seconds(t.closeGrace) +
             " after its window closed; at most " + std::to_string(total) + " connections, " +
             std::to_string(network.maxConnectionsPerAddress) + " per address" +
             (network.basePath.empty() ? "" : "; under " + network.basePath) +
             (network.instanceId.empty() ? "" : "; instance " + network.instanceId));
}

void TWebServer::WatchSignals() {
  // One async_wait delivers one signal, so the handler arms the next one itself; an error, such as
  // cancellation, ends the chain.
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

// Without a timeout it waits until a signal comes and always returns one, which is why Run may
// dereference the result. The predicate also catches signals queued before the wait began.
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
  sessions_.EndExpired(now);
  connections_->Report(now);
  // Armed only after the work is done, so two sweeps never overlap. A session may outlast its
  // limit by about one interval: a 5 s close grace ends after 5 to 5.25 s.
  sweep_.expires_after(kSweepInterval);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
}

void TWebServer::Run() {
  int signal = *NextSignal(std::nullopt);
  // SIGINT stops at once even when a drain time is set.
  if (signal == SIGTERM && config_.network.drainTimeout.count() > 0) Drain();
  Stop();
}

void TWebServer::Drain() {
  handler_.Drain();
  auto deadline = std::chrono::steady_clock::now() + config_.network.drainTimeout;
  TLog::Info("draining: new pages are refused; " + std::to_string(sessions_.Count()) + " live sessions go on for up to " +
             Seconds(config_.network.drainTimeout));
  while (sessions_.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    // Doubles as the pause between two looks at the count. The network threads keep serving
    // meanwhile, and the sweep keeps ending expired sessions, so the count can fall to zero before
    // the deadline.
    if (NextSignal(kDrainPoll)) {
      TLog::Info("drain cut short by a second signal");
      break;
    }
  }
  TLog::Info("drain over: " + std::to_string(sessions_.Count()) + " sessions still live");
}

// Reached from Run and again from the destructor, so the second call returns at once. It must not
// be called on a network or worker thread, as it joins both kinds.
void TWebServer::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  handler_.SetListening(false);
  for (const auto& listener : listeners_) listener->Stop();
  // No new request can arrive once the network threads are gone.
  context_.stop();
  for (auto& thread : network_) thread.join();
  handler_.StopFiles();
  // Counted first, because EndAll empties the list.
  std::size_t live = sessions_.Count();
  // Has to come before workers_.join(): it posts each session's teardown to the pool, and the join
  // waits for that work.
  sessions_.EndAll("server stopping");
  // Waits for every handler still running and every session's end.
  workers_.join();
  TLog::Info("stopped; " + std::to_string(live) + " sessions ended");
  TLog::Flush();
}

}  // namespace web
