#include "net/TTlsStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// OpenSSL's I/O on the socket: recv and send straight into and out of its record buffers.
// Its own socket BIO would do the same with write(), which raises SIGPIPE on a peer gone.
// The BIO holds the asio socket, so a socket closed by a shed is never written through its
// old descriptor (which the next accept may have reused).
tcp::socket& SocketOf(BIO* bio) { return *static_cast<tcp::socket*>(BIO_get_data(bio)); }

bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  tcp::socket& socket = SocketOf(bio);
  if (!socket.is_open()) return errno = EBADF, 0;
  ssize_t sent = ::send(socket.native_handle(), data, size, MSG_NOSIGNAL);
  if (sent >= 0) return *written = static_cast<std::size_t>(sent), 1;
  if (Retryable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int SocketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  tcp::socket& socket = SocketOf(bio);
  if (!socket.is_open()) return errno = EBADF, 0;
  ssize_t got = ::recv(socket.native_handle(), data, size, 0);
  if (got > 0) return *read = static_cast<std::size_t>(got), 1;
  if (got == 0) {
    // The peer closed its side: OpenSSL tells a close_notify first from a cut-off stream.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (Retryable(errno)) BIO_set_retry_read(bio);
  return 0;
}

long SocketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:  // every send is already with the kernel
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Made once and kept for the process's life, as OpenSSL's own methods are.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "jobimages socket");
    BIO_meth_set_write_ex(m, SocketWrite);
    BIO_meth_set_read_ex(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace

TTlsStream::TTlsStream(tcp::socket&& socket, asio::ssl::context& context)
    : state_(std::make_shared<TState>(std::move(socket))) {
  boost::system::error_code ignored;  // a socket that cannot be made non-blocking fails its first step anyway
  state_->socket.non_blocking(true, ignored);
  state_->ssl.reset(SSL_new(context.native_handle()));
  if (!state_->ssl) throw std::bad_alloc();
  SSL* ssl = state_->ssl.get();
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, &state_->socket);
  // One BIO both ways: SSL_set_bio takes the one reference.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // A write tried again after WANT_WRITE may come from the loop's gathering buffer refilled.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An idle connection holds no record buffers (about 34 KB each), as Asio's engine set it.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket has in one recv, not a record's header and then its body.
  SSL_set_read_ahead(ssl, 1);
}

void TTlsStream::expires_after(std::chrono::steady_clock::duration after) {
  state_->deadline = std::chrono::steady_clock::now() + after;
  state_->timedOut = false;
  // An armed timer that fires before the deadline re-arms itself: only an earlier one re-arms.
  if (state_->timerArmed && state_->timer.expiry() <= state_->deadline) return;
  Arm(state_);
}

void TTlsStream::expires_never() {
  state_->deadline = std::chrono::steady_clock::time_point::max();
  state_->timedOut = false;
}

void TTlsStream::Arm(const std::shared_ptr<TState>& state) {
  state->timerArmed = true;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([weak = std::weak_ptr<TState>(state)](boost::system::error_code ec) {
    // Aborted: re-armed for an earlier deadline, or the stream has gone.
    if (ec == asio::error::operation_aborted) return;
    auto state = weak.lock();
    if (!state) return;
    state->timerArmed = false;
    if (state->deadline == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < state->deadline) return Arm(state);
    state->timedOut = true;
    boost::system::error_code ignored;  // nothing waiting is fine too: the next step sees timedOut
    state->socket.cancel(ignored);
  });
}

TTlsStream::TWant TTlsStream::Classify(int result, error_code& ec) {
  switch (SSL_get_error(state_->ssl.get(), result)) {
    case SSL_ERROR_NONE:
      return TWant::Nothing;
    case SSL_ERROR_WANT_READ:
      return TWant::Readable;
    case SSL_ERROR_WANT_WRITE:
      return TWant::Writable;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: the clean end of the stream.
      ec = asio::error::eof;
      return TWant::Nothing;
    case SSL_ERROR_SYSCALL:
      if (errno != 0) ec.assign(errno, boost::system::system_category());
      else ec = asio::ssl::error::stream_truncated;
      ERR_clear_error();
      return TWant::Nothing;
    default: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ec = asio::ssl::error::stream_truncated;
      else ec.assign(static_cast<int>(code), asio::error::get_ssl_category());
      return TWant::Nothing;
    }
  }
}

std::size_t TTlsStream::Read(void* data, std::size_t size, TWant& want, error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t read = 0;
  int result = SSL_read_ex(state_->ssl.get(), data, size, &read);
  if (result == 1) return read;
  want = Classify(result, ec);
  return 0;
}

std::size_t TTlsStream::Write(const void* data, std::size_t size, TWant& want, error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t written = 0;
  int result = SSL_write_ex(state_->ssl.get(), data, size, &written);
  if (result == 1) return written;
  want = Classify(result, ec);
  return 0;
}

std::size_t TTlsStream::HandshakeStep(TWant& want, error_code& ec) {
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(state_->ssl.get());
  if (result == 1) return 0;
  want = Classify(result, ec);
  return 0;
}

std::size_t TTlsStream::ShutdownStep(TWant& want, error_code& ec) {
  // A stream that failed may not send an alert; it only closes.
  if (SSL_in_init(state_->ssl.get())) return 0;
  ERR_clear_error();
  errno = 0;
  int result = SSL_shutdown(state_->ssl.get());
  // 0: ours is sent; the peer's is not awaited. 1: both are done.
  if (result >= 0) return 0;
  want = Classify(result, ec);
  // Only a full socket is waited for; anything else ends the stream as it is.
  if (want == TWant::Readable) want = TWant::Nothing;
  return 0;
}

char* TTlsStream::Staging() {
  thread_local std::unique_ptr<char[]> staging;
  if (!staging) staging = std::make_unique<char[]>(kRecordPlaintext);
  return staging.get();
}

}  // namespace web
