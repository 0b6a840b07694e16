#pragma once
// One listening port: accepts connections and gives each its own strand, as plain HTTP or,
// with a TLS context, as HTTPS.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "TRequestHandler.h"

namespace web {

class TListener : public std::enable_shared_from_this<TListener> {
 public:
  // Binds and listens at once; throws EStartError naming the address when it cannot.
  TListener(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
            TRequestHandler& handler, boost::asio::ssl::context* tls);

  void Run();
  void Stop();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  TRequestHandler& handler_;
  boost::asio::ssl::context* tls_;
};

}  // namespace web
