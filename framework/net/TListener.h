#pragma once
// One listening port: accepts connections and gives each its own strand, as plain HTTP or,
// with a TLS context, as HTTPS. Each connection takes a place in the connection table
// first; when descriptors run out, idle connections are shed and accepting resumes at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "net/TConnectionTable.h"
#include "net/THttpHandler.h"

namespace web {

class TListener : public std::enable_shared_from_this<TListener> {
 public:
  // Binds and listens at once; throws EStartError naming the address when it cannot.
  // admin: the port for health and metrics, whose requests reach those routes only.
  TListener(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
            THttpHandler& handler, TConnectionTable& connections, boost::asio::ssl::context* tls,
            bool admin = false);

  void Run();
  void Stop();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  void Retry(std::chrono::milliseconds delay);

  THttpHandler& handler_;
  TConnectionTable& connections_;
  boost::asio::ssl::context* tls_;
  const bool admin_;
};

}  // namespace web
