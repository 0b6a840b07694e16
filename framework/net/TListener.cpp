#include "net/TListener.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/THttpConnection.h"
#include "observe/TLog.h"
#include "rtl/EStartError.h"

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
// A port found free can be taken by another program before the loops' listeners share it:
// the claim is tried again this many times, this far apart (only at start).
constexpr int kClaimAttempts = 20;
constexpr auto kClaimPause = std::chrono::milliseconds(10);

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string Name(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// A listening socket on loop; shared: the loops' listeners may all bind the same port.
tcp::acceptor Bound(asio::io_context& loop, const tcp::endpoint& endpoint, bool shared, boost::system::error_code& ec) {
  tcp::acceptor acceptor(loop);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server take its port back from connections still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  int on = 1;
  if (!ec && shared && setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

// The port that endpoint names, or the one the system picks for port 0, checked free: a
// socket that does not share its port binds it first, so a port that anyone holds, even a
// copy of this server with shared listeners of its own, fails the start.
unsigned short FreePort(asio::io_context& loop, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  tcp::acceptor probe(loop);
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) throw EStartError("cannot listen on " + Name(endpoint) + ": " + ec.message());
  return probe.local_endpoint().port();
}

}  // namespace

std::vector<std::shared_ptr<TListener>> TListener::PerLoop(const std::vector<asio::io_context*>& loops,
                                                           const TPort& port) {
  boost::system::error_code ec;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    tcp::endpoint claimed(port.endpoint.address(), FreePort(*loops.front(), port.endpoint));
    std::vector<std::shared_ptr<TListener>> listeners;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      tcp::acceptor acceptor = Bound(*loops[i], claimed, true, ec);
      if (ec) break;
      listeners.push_back(std::make_shared<TListener>(*loops[i], std::move(acceptor), std::vector{loops[i]},
                                                      std::vector{i}, port));
    }
    if (!ec) return listeners;
    // Anything but a port taken between the check and the claim will not mend by waiting.
    if (ec != asio::error::address_in_use) break;
    std::this_thread::sleep_for(kClaimPause);
  }
  throw EStartError("cannot listen on " + Name(port.endpoint) + ": " + ec.message());
}

std::shared_ptr<TListener> TListener::Dispatching(const std::vector<asio::io_context*>& loops, const TPort& port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor = Bound(*loops.front(), port.endpoint, false, ec);
  if (ec) throw EStartError("cannot listen on " + Name(port.endpoint) + ": " + ec.message());
  std::vector<std::size_t> shards;
  for (std::size_t i = 0; i < loops.size(); ++i) shards.push_back(i);
  return std::make_shared<TListener>(*loops.front(), std::move(acceptor), loops, std::move(shards), port);
}

TListener::TListener(asio::io_context& loop, tcp::acceptor acceptor, std::vector<asio::io_context*> targets,
                     std::vector<std::size_t> shards, const TPort& port)
    : acceptor_(std::move(acceptor)), retry_(loop), targets_(std::move(targets)), shards_(std::move(shards)),
      port_(port) {}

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
  asio::io_context& loop = *targets_[next_];
  std::size_t shard = shards_[next_];
  next_ = (next_ + 1) % targets_.size();
  acceptor_.async_accept(loop, [self = shared_from_this(), shard](boost::system::error_code ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket), shard);
  });
}

void TListener::Retry(std::chrono::milliseconds delay) {
  retry_.expires_after(delay);
  retry_.async_wait([self = shared_from_this()](boost::system::error_code wait) {
    if (!wait) self->Accept();
  });
}

void TListener::OnAccept(boost::system::error_code ec, tcp::socket socket, std::size_t shard) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (OutOfDescriptors(ec)) {
    // Counted and logged by the table as one line per interval, not one per failure.
    std::size_t shed = port_.connections.DescriptorsExhausted(kShedWhenExhausted);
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
  TClient client = PeerOf(socket, port_.tls != nullptr);
  client.admin = port_.admin;
  // No place: the socket closes as it goes out of scope; the table counts the refusal.
  if (auto slot = port_.connections.Admit(client.address, shard)) {
    if (port_.tls) {
      std::make_shared<TTlsConnection>(std::move(socket), *port_.tls, port_.handler, std::move(slot), std::move(client))
          ->Run();
    } else {
      std::make_shared<TPlainConnection>(std::move(socket), port_.handler, std::move(slot), std::move(client))->Run();
    }
  }
  Accept();
}

}  // namespace web
