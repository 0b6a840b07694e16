#include "net/TListener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "rtl/EStartError.h"
#include "net/THttpConnection.h"
#include "observe/TLog.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept for another cause, wait this long before the next one.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Out of descriptors: idle connections shed at once, so that the waiting ones get in.
constexpr std::size_t kShedWhenExhausted = 16;
// With descriptors shed, the next accept comes soon; with none to shed, the pause is longer
// so that a full table does not spin a thread.
constexpr auto kExhaustedRetryDelay = std::chrono::milliseconds(5);

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string Name(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

TListener::TListener(asio::io_context& context, const tcp::endpoint& endpoint, THttpHandler& handler,
                     TConnectionTable& connections, asio::ssl::context* tls, bool admin)
    : context_(context),
      acceptor_(asio::make_strand(context)),
      retry_(context),
      handler_(handler),
      connections_(connections),
      tls_(tls),
      admin_(admin) {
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
  acceptor_.async_accept(asio::make_strand(context_),
                         [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void TListener::Retry(std::chrono::milliseconds delay) {
  retry_.expires_after(delay);
  retry_.async_wait([self = shared_from_this()](boost::system::error_code wait) {
    if (!wait) self->Accept();
  });
}

void TListener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (OutOfDescriptors(ec)) {
    // Counted and logged by the table as one line per interval, not one per failure.
    std::size_t shed = connections_.DescriptorsExhausted(kShedWhenExhausted);
    return Retry(shed > 0 ? kExhaustedRetryDelay : kAcceptRetryDelay);
  }
  if (ec) {
    TLog::Warning("accept on " + Name(acceptor_.local_endpoint()) + " failed: " + ec.message());
    return Retry(kAcceptRetryDelay);
  }
  // An answer is written whole and then waited on: without this, a body of more than one TLS
  // record waits for the client's delayed acknowledgement (about 40 ms) before its last part.
  boost::system::error_code ignored;  // a peer already gone fails its first read anyway
  socket.set_option(tcp::no_delay(true), ignored);
  TClient client = PeerOf(socket, tls_ != nullptr);
  client.admin = admin_;
  // No place: the socket closes as it goes out of scope; the table counts the refusal.
  if (auto slot = connections_.Admit(client.address)) {
    if (tls_) {
      std::make_shared<TTlsConnection>(std::move(socket), *tls_, handler_, std::move(slot), std::move(client))->Run();
    } else {
      std::make_shared<TPlainConnection>(std::move(socket), handler_, std::move(slot), std::move(client))->Run();
    }
  }
  Accept();
}

}  // namespace web
