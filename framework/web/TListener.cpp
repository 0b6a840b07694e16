/*
 * Listens on one address and hands each accepted socket to a new connection object, TLS or plain.
 * The constructor binds; Run starts a loop in which Accept waits for one connection and OnAccept
 * deals with it and calls Accept again; Stop closes the acceptor, which ends the loop. Pending
 * callbacks hold a shared_ptr to the listener, so a shared_ptr must own it before Run or Stop is
 * called.
 */
#include "TListener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "EStartError.h"
#include "THttpConnection.h"
#include "TLog.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say), wait this long before the next one.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::string Name(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// Each step runs only while ec is clear, so the first failure skips the rest and its message
// reaches the EStartError.
TListener::TListener(asio::io_context& context, const tcp::endpoint& endpoint, TRequestHandler& handler,
                     asio::ssl::context* tls)
    : context_(context), acceptor_(asio::make_strand(context)), retry_(context), handler_(handler), tls_(tls) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server take its port back from connections still in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw EStartError("cannot listen on " + Name(endpoint) + ": " + ec.message());
}

void TListener::Run() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void TListener::Stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    // Ignored: a listener that is already closed is what we want.
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void TListener::Accept() {
  // The new socket gets its own strand: handlers of one connection do not overlap, while different
  // connections can run in parallel.
  acceptor_.async_accept(asio::make_strand(context_),
                         [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void TListener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  // Closing the acceptor ends the waiting accept with operation_aborted; the is_open check catches
  // an accept that had already completed when Stop closed it.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    TLog::Warning("accept on " + Name(acceptor_.local_endpoint()) + " failed: " + ec.message());
    retry_.expires_after(kAcceptRetryDelay);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait) {
      if (!wait) self->Accept();
    });
    return;
  }
  if (tls_) {
    std::make_shared<TTlsConnection>(std::move(socket), *tls_, handler_)->Run();
  } else {
    std::make_shared<TPlainConnection>(std::move(socket), handler_)->Run();
  }
  Accept();
}

}  // namespace web
