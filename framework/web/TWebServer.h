#pragma once
// The running server: network threads for the listeners, a worker pool for handlers,
// the session list and its time-out sweep, and the signals that stop it all.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "TListener.h"
#include "TRequestHandler.h"
#include "TServerConfig.h"
#include "TSessionList.h"

namespace web {

class TWebServer {
 public:
  explicit TWebServer(TServerConfig config);
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Loads TLS, binds both ports and starts serving; throws EStartError naming the cause.
  void Start();
  // Blocks until SIGINT or SIGTERM, then stops.
  void Run();
  // Stops listening, ends every session (its form and database connection) and waits.
  void Stop();

 private:
  std::shared_ptr<TListener> Listen(unsigned short port, boost::asio::ssl::context* tls, const char* scheme);
  void Sweep();

  TServerConfig config_;
  boost::asio::thread_pool workers_;
  TSessionList sessions_;
  TRequestHandler handler_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context context_;
  boost::asio::steady_timer sweep_;
  boost::asio::signal_set signals_;
  std::promise<int> stopSignal_;
  std::vector<std::shared_ptr<TListener>> listeners_;
  std::vector<std::thread> network_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace web
