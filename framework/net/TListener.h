#pragma once
// One listening socket on one event loop: accepts connections and gives each to a loop, as
// plain HTTP or, with a TLS context, as HTTPS. A port is served either by one listener per
// loop, all on the same port (SO_REUSEPORT: the kernel spreads new connections over them and
// each loop keeps what it accepted from the first byte to the close), or by one listener
// that hands its connections round the loops. Each connection takes a place in the
// connection table first; when descriptors run out, idle connections are shed and accepting
// resumes at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "net/TConnectionTable.h"
#include "net/THttpHandler.h"

namespace web {

class TListener : public std::enable_shared_from_this<TListener> {
 public:
  // What the listeners of one port share.
  struct TPort {
    boost::asio::ip::tcp::endpoint endpoint;
    THttpHandler& handler;
    TConnectionTable& connections;
    boost::asio::ssl::context* tls = nullptr;
    bool admin = false;  // health and metrics only
  };

  // One listener per loop, all bound to the same port, each accepting for its own loop.
  // Throws EStartError naming the address when the port is taken or cannot be bound.
  static std::vector<std::shared_ptr<TListener>> PerLoop(const std::vector<boost::asio::io_context*>& loops,
                                                         const TPort& port);
  // One listener on the first loop that hands each connection to the next loop in turn.
  static std::shared_ptr<TListener> Dispatching(const std::vector<boost::asio::io_context*>& loops,
                                                const TPort& port);

  // targets: the loops its connections go to, in turn; shards: each one's shard of the table.
  TListener(boost::asio::io_context& loop, boost::asio::ip::tcp::acceptor acceptor,
            std::vector<boost::asio::io_context*> targets, std::vector<std::size_t> shards, const TPort& port);

  void Run();
  void Stop();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket, std::size_t shard);
  void Retry(std::chrono::milliseconds delay);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  // The loops its connections go to, in turn: its own alone, or every loop.
  const std::vector<boost::asio::io_context*> targets_;
  // The connection table's shard of each target loop: its bookkeeping stays on that loop.
  const std::vector<std::size_t> shards_;
  std::size_t next_ = 0;
  TPort port_;
};

}  // namespace web
