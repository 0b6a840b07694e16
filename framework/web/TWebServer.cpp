#include "TWebServer.h"

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "EStartError.h"
#include "TLog.h"
#include "TTlsContext.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Threads that run the listeners and connections; handlers never run here.
constexpr unsigned kNetworkThreads = 2;
// How often session time-outs are looked at: well inside the 5 s close grace.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// What was refused or shed goes to the log as one line per this interval, never a line each;
// freed memory goes back to the system as often.
constexpr auto kSummaryInterval = std::chrono::seconds(10);
// How long a stop waits for running handlers: a database call may hang for good, and a
// service manager kills a process that takes more than a few seconds more.
constexpr auto kStopWait = std::chrono::seconds(5);

std::string Seconds(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000.0);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

}  // namespace

TWebServer::TWebServer(TServerConfig config)
    : config_(std::move(config)),
      workers_(config_.workers),
      database_(config_.databaseWorkers),
      sessions_(config_, workers_, database_),
      handler_(config_, sessions_),
      sweep_(context_),
      signals_(context_, SIGINT, SIGTERM) {}

TWebServer::~TWebServer() { Stop(); }

std::shared_ptr<TListener> TWebServer::Listen(unsigned short port, asio::ssl::context* tls, const char* scheme) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(config_.bindAddress, ec);
  if (ec) throw EStartError("the address to listen on '" + config_.bindAddress + "' is not an IP address");
  auto listener = std::make_shared<TListener>(context_, tcp::endpoint(address, port), handler_, tls);
  tcp::endpoint bound = listener->LocalEndpoint();
  TLog::Info(std::string(scheme) + " listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()) +
             (tls ? " (TLS 1.2 only, certificate " + config_.certFile.string() + ")" : ""));
  return listener;
}

void TWebServer::Start() {
  if (config_.tlsEnabled) {
    tls_.emplace(TTlsContext::Create(config_.certFile, config_.keyFile, config_.rootCertFile, config_.cipherList));
  }
  listeners_.push_back(Listen(config_.httpPort, nullptr, "HTTP"));
  if (tls_) listeners_.push_back(Listen(config_.httpsPort, &*tls_, "HTTPS"));
  for (const auto& listener : listeners_) listener->Run();
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (ec) return;
    TLog::Info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    stopSignal_.set_value(signal);
  });
  Sweep();
  started_ = true;
  for (unsigned i = 0; i < kNetworkThreads; ++i) network_.emplace_back([this] { context_.run(); });
  const TSessionTimings& t = config_.timings;
  TLog::Info("serving: " + std::to_string(config_.workers) + " workers, " + std::to_string(config_.databaseWorkers) +
             " database workers, at most " + std::to_string(t.maxSessions) + " live sessions (" +
             std::to_string(t.maxPerAddress) + " per address, " + std::to_string(t.maxUnproven) +
             " awaiting a first event); a session ends " + Seconds(t.idle) + " idle, " + Seconds(t.firstEvent) +
             " without a first event, " + Seconds(t.closeGrace) + " after its window closed");
}

void TWebServer::Sweep() {
  sessions_.EndExpired(TSession::Clock::now());
  if (std::chrono::steady_clock::now() - lastSummary_ >= kSummaryInterval) Summarize();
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

void TWebServer::Run() {
  stopSignal_.get_future().wait();
  Stop();
}

void TWebServer::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  for (const auto& listener : listeners_) listener->Stop();
  // No new request can arrive once the network threads are gone.
  context_.stop();
  for (auto& thread : network_) thread.join();
  std::size_t live = sessions_.Count();
  sessions_.EndAll(TEndReason::Shutdown);
  // Waits for every handler still running and every session's close, up to kStopWait.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([this, done] {
    workers_.join();
    database_.join();
    sessions_.Closer().Join();
    done->set_value();
  }).detach();
  if (finished.wait_for(kStopWait) == std::future_status::timeout) {
    TLog::Warning("stopped with " + std::to_string(sessions_.Runner().DatabaseWaits()) +
                  " handlers still waiting on the database after " + Seconds(kStopWait) + "; exiting without them");
    std::fflush(stderr);
    // Those threads are inside a driver call that nothing can interrupt: leave them to the exit.
    std::_Exit(EXIT_SUCCESS);
  }
  Summarize();
  TLog::Info("stopped; " + std::to_string(live) + " sessions ended");
}

}  // namespace web
