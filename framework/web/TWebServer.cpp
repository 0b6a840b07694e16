#include "TWebServer.h"

#include <csignal>
#include <chrono>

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
      sessions_(config_, workers_),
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
  TLog::Info("serving: " + std::to_string(config_.workers) + " workers, at most " + std::to_string(t.maxSessions) +
             " sessions; a session ends " + Seconds(t.idle) + " idle, " + Seconds(t.firstEvent) +
             " without a first event, " + Seconds(t.closeGrace) + " after its window closed");
}

void TWebServer::Sweep() {
  sessions_.EndExpired(TSession::Clock::now());
  sweep_.expires_after(kSweepInterval);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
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
  sessions_.EndAll("server stopping");
  // Waits for every handler still running and every session's end.
  workers_.join();
  TLog::Info("stopped; " + std::to_string(live) + " sessions ended");
  TLog::Flush();
}

}  // namespace web
