#pragma once
// A server-side TLS stream in which OpenSSL reads and writes the TCP socket itself: records go
// between the kernel and OpenSSL's own buffers, with no memory BIO and no second buffer to copy
// them through. The event loop's readiness drives it: a step OpenSSL cannot finish yet
// (SSL_ERROR_WANT_READ / WANT_WRITE) waits for the socket to become readable or writable and is
// tried again. It meets Beast's stream concepts (async_read_some, async_write_some) and keeps
// beast::tcp_stream's time-outs (expires_after, expires_never), one deadline for every step.
// One read or write at a time, as the connection works: the SSL object is never entered twice.
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace web {

class TTlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  // The largest plaintext of one TLS record: a write step never passes OpenSSL more.
  static constexpr std::size_t kRecordPlaintext = SSL3_RT_MAX_PLAIN_LENGTH;

  TTlsStream(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& context);
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }
  SSL* native_handle() { return state_->ssl.get(); }
  // As beast::tcp_stream's: a step still waiting when the time is up ends with error::timeout.
  void expires_after(std::chrono::steady_clock::duration after);
  void expires_never();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return Start(
        [buffers](TTlsStream& stream, TWant& want, error_code& ec) { return stream.ReadStep(buffers, want, ec); },
        std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return Start(
        [buffers](TTlsStream& stream, TWant& want, error_code& ec) { return stream.WriteStep(buffers, want, ec); },
        std::forward<Token>(token));
  }
  // The server's side of the handshake; completes with (error, 0).
  template <class Token>
  auto async_handshake(Token&& token) {
    return Start([](TTlsStream& stream, TWant& want, error_code& ec) { return stream.HandshakeStep(want, ec); },
                 std::forward<Token>(token));
  }
  // Sends close_notify; the peer's is not waited for, as the connection closes after it.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Start([](TTlsStream& stream, TWant& want, error_code& ec) { return stream.ShutdownStep(want, ec); },
                 std::forward<Token>(token));
  }

 private:
  // What a step needs before it can go on.
  enum class TWant { Nothing, Readable, Writable };
  struct TSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  // Shared with the deadline's timer, whose handler may run after the stream has gone.
  struct TState {
    explicit TState(boost::asio::ip::tcp::socket&& s) : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::unique_ptr<SSL, TSslFree> ssl;  // freed before the socket it reads
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool timerArmed = false;
    bool timedOut = false;
  };

  // One operation: its step is tried at once and again each time the socket is ready; a step
  // that finishes without waiting completes through the loop, never inside its caller.
  template <class Step>
  struct TOp {
    TTlsStream& stream;
    Step step;
    bool waited = false;
    bool done = false;
    error_code result{};
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (done) return self.complete(result, bytes);
      if (waited && ec) return self.complete(stream.state_->timedOut ? boost::beast::error::timeout : ec, 0);
      TWant want = TWant::Nothing;
      bytes = stream.Guarded(step, want, result);
      if (want != TWant::Nothing) {
        waited = true;
        auto wait = want == TWant::Readable ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
        return stream.state_->socket.async_wait(wait, std::move(self));
      }
      if (waited) return self.complete(result, bytes);
      done = true;
      boost::asio::post(stream.get_executor(), std::move(self));
    }
  };

  template <class Step, class Token>
  auto Start(Step step, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(TOp<Step>{*this, std::move(step)}, token,
                                                                             state_->socket);
  }

  // Runs one step unless the socket was closed (shed) or the deadline passed.
  template <class Step>
  std::size_t Guarded(Step& step, TWant& want, error_code& ec) {
    if (state_->timedOut) return ec = boost::beast::error::timeout, 0;
    if (!state_->socket.is_open()) return ec = boost::asio::error::bad_descriptor, 0;
    return step(*this, want, ec);
  }

  template <class MutableBuffers>
  std::size_t ReadStep(const MutableBuffers& buffers, TWant& want, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() > 0) return Read(buffer.data(), buffer.size(), want, ec);
    }
    return 0;
  }
  template <class ConstBuffers>
  std::size_t WriteStep(const ConstBuffers& buffers, TWant& want, error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    boost::asio::const_buffer first = *it;
    auto next = std::next(it);
    while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
    // A large piece, or the last, goes from where it lies; small pieces (a header before its
    // body) are gathered into one record, as a record per piece would cost a send each.
    if (first.size() >= kRecordPlaintext || next == end) {
      return Write(first.data(), std::min(first.size(), kRecordPlaintext), want, ec);
    }
    char* staging = Staging();
    std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(staging, kRecordPlaintext), buffers);
    return Write(staging, size, want, ec);
  }

  std::size_t Read(void* data, std::size_t size, TWant& want, error_code& ec);
  std::size_t Write(const void* data, std::size_t size, TWant& want, error_code& ec);
  std::size_t HandshakeStep(TWant& want, error_code& ec);
  std::size_t ShutdownStep(TWant& want, error_code& ec);
  // What OpenSSL's result means: a wait, the end of the stream, or an error.
  TWant Classify(int result, error_code& ec);
  static void Arm(const std::shared_ptr<TState>& state);
  // The loop's buffer for gathering a record's pieces; refilled from the same pieces when a
  // write is tried again, so connections on one loop may share it.
  static char* Staging();

  std::shared_ptr<TState> state_;
};

}  // namespace web
