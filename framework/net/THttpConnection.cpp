#include "net/THttpConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "net/THttpFraming.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// A kept-alive connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = 60s;
// From the first byte of a request to the end of its header.
constexpr auto kHeaderTimeout = 15s;
// A 16 MB frame over a slow mobile link still arrives within this.
constexpr auto kBodyTimeout = 120s;
// Writing one answer.
constexpr auto kWriteTimeout = 60s;
// The TLS handshake.
constexpr auto kHandshakeTimeout = 15s;
// Closing a TLS session politely.
constexpr auto kShutdownTimeout = 5s;
// Bytes asked for while waiting for a request to begin.
constexpr std::size_t kReadChunk = 16 * 1024;

bool Quiet(beast::error_code ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

template <class Derived>
void THttpConnection<Derived>::WaitForRequest() {
  // Bytes already read belong to the next request: go straight to its header.
  if (buffer_.size() > 0) return ReadHeader();
  beast::get_lowest_layer(Self().Stream()).expires_after(kIdleTimeout);
  idle_ = true;
  if (slot_) slot_->Idle(Self().shared_from_this());
  Self().Stream().async_read_some(buffer_.prepare(kReadChunk),
                                  beast::bind_front_handler(&THttpConnection::OnFirstBytes, Self().shared_from_this()));
}

template <class Derived>
void THttpConnection<Derived>::Shed() {
  asio::post(Self().Stream().get_executor(), [self = Self().shared_from_this()] {
    // A request arrived before the shed did: the connection is in use and stays, also when
    // its first bytes wait in the socket for this loop to read them.
    if (!self->idle_) return;
    beast::error_code ec;
    if (beast::get_lowest_layer(self->Stream()).socket().available(ec) > 0 && !ec) return;
    // Ignored: the socket may be closing already; the pending read ends either way.
    beast::get_lowest_layer(self->Stream()).socket().close(ec);
  });
}

template <class Derived>
void THttpConnection<Derived>::OnFirstBytes(beast::error_code ec, std::size_t bytes) {
  idle_ = false;
  if (slot_) slot_->Busy();
  if (ec) return Self().Close();
  buffer_.commit(bytes);
  ReadHeader();
}

template <class Derived>
void THttpConnection<Derived>::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The largest limit of any target, until the header says which target it is.
  parser_->body_limit(handler_.LargestBody());
  beast::get_lowest_layer(Self().Stream()).expires_after(kHeaderTimeout);
  http::async_read_header(Self().Stream(), buffer_, *parser_,
                          beast::bind_front_handler(&THttpConnection::OnHeader, Self().shared_from_this()));
}

template <class Derived>
void THttpConnection<Derived>::OnHeader(beast::error_code ec, std::size_t bytes) {
  if (ec == http::error::body_limit) return Refuse(handler_.TooLarge(11));
  if (ec) return Quiet(ec) ? Self().Close() : Refuse(handler_.Malformed(11));
  const auto& header = parser_->get();
  if (CheckFraming(header, bytes) != TFraming::Sound) return Refuse(handler_.Malformed(header.version()));
  std::size_t limit = handler_.BodyLimit(header.target());
  if (parser_->content_length() && *parser_->content_length() > limit) {
    return Refuse(handler_.TooLarge(header.version()));
  }
  parser_->body_limit(limit);
  if (parser_->is_done()) return Dispatch();
  THttpHandler::Admission admission = handler_.AdmitBody(header, parser_->content_length().value_or(limit));
  if (admission.refusal) return Refuse(std::move(*admission.refusal));
  bodyShare_ = std::move(admission.share);
  if (!beast::iequals(header[http::field::expect], "100-continue")) return ReadBody();
  // The client waits for leave to send its body.
  continue_.emplace(http::status::continue_, header.version());
  beast::get_lowest_layer(Self().Stream()).expires_after(kWriteTimeout);
  http::async_write(Self().Stream(), *continue_,
                    [self = Self().shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->Close();
                      self->ReadBody();
                    });
}

template <class Derived>
void THttpConnection<Derived>::ReadBody() {
  beast::get_lowest_layer(Self().Stream()).expires_after(kBodyTimeout);
  http::async_read(Self().Stream(), buffer_, *parser_,
                   beast::bind_front_handler(&THttpConnection::OnBody, Self().shared_from_this()));
}

template <class Derived>
void THttpConnection<Derived>::OnBody(beast::error_code ec, std::size_t) {
  if (ec == http::error::body_limit) return Refuse(handler_.TooLarge(parser_->get().version()));
  if (ec) return Quiet(ec) ? Self().Close() : Refuse(handler_.Malformed(parser_->get().version()));
  Dispatch();
}

template <class Derived>
void THttpConnection<Derived>::Dispatch() {
  // The handler may take long (a database call): no time-out runs while it works.
  beast::get_lowest_layer(Self().Stream()).expires_never();
  auto request = parser_->release();
  parser_.reset();
  handler_.Handle(std::move(request), Self().Client(), [self = Self().shared_from_this()](THttpHandler::Answer answer) {
    // Answered on this connection's loop (most requests, and events that touch no database):
    // written at once; from another thread, handed to the loop.
    asio::dispatch(self->Stream().get_executor(),
                   [self, answer = std::move(answer)]() mutable { self->Write(std::move(answer)); });
  });
  // The handler has taken what it needs of the body by now: its room goes back.
  bodyShare_ = {};
}

template <class Derived>
void THttpConnection<Derived>::Refuse(THttpHandler::Response response) {
  response.keep_alive(false);
  Write(std::move(response));
}

template <class Derived>
void THttpConnection<Derived>::Write(THttpHandler::Answer answer) {
  if (answer.file) {
    file_ = std::move(answer.file);
    streamed_.emplace(std::move(answer.response.base()));
    streamed_->body().data = nullptr;
    streamed_->body().more = true;
    serializer_.emplace(*streamed_);
    beast::get_lowest_layer(Self().Stream()).expires_after(kWriteTimeout);
    http::async_write_header(Self().Stream(), *serializer_,
                             [self = Self().shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->Close();
                               self->WriteChunks();
                             });
    return;
  }
  if (!answer.lasting.empty()) return WriteLasting(std::move(answer));
  response_ = std::move(answer.response);
  bool keepAlive = response_->keep_alive();
  beast::get_lowest_layer(Self().Stream()).expires_after(kWriteTimeout);
  http::async_write(Self().Stream(), *response_,
                    [self = Self().shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                      self->OnWrite(ec, keepAlive);
                    });
}

template <class Derived>
void THttpConnection<Derived>::WriteLasting(THttpHandler::Answer answer) {
  // Header and body go out in one gathered write; the body is never copied.
  lasting_.emplace(std::move(answer.response.base()));
  lasting_->body() = {answer.lasting.data(), answer.lasting.size()};
  bool keepAlive = lasting_->keep_alive();
  beast::get_lowest_layer(Self().Stream()).expires_after(kWriteTimeout);
  http::async_write(Self().Stream(), *lasting_,
                    [self = Self().shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                      self->lasting_.reset();
                      self->OnWrite(ec, keepAlive);
                    });
}

template <class Derived>
void THttpConnection<Derived>::WriteChunks() {
  if (serializer_->is_done()) {
    bool keepAlive = streamed_->keep_alive();
    serializer_.reset();
    streamed_.reset();
    file_.reset();
    return OnWrite({}, keepAlive);
  }
  // The read runs on the file pool; the write, back on this connection's strand.
  file_->ReadNext(Self().Stream().get_executor(), [self = Self().shared_from_this()](bool ok, std::string_view chunk) {
    // The file shrank or failed: the promised length cannot be kept, so the connection ends.
    if (!ok) return self->Close();
    auto& body = self->streamed_->body();
    body.data = const_cast<char*>(chunk.data());
    body.size = chunk.size();
    body.more = self->file_->Left() > 0;
    beast::get_lowest_layer(self->Stream()).expires_after(kWriteTimeout);
    http::async_write(self->Stream(), *self->serializer_, [self](beast::error_code ec, std::size_t) {
      // need_buffer: this chunk is out and the serializer wants the next one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      self->WriteChunks();
    });
  });
}

template <class Derived>
void THttpConnection<Derived>::OnWrite(beast::error_code ec, bool keepAlive) {
  response_.reset();
  if (ec || !keepAlive) return Self().Close();
  WaitForRequest();
}

TClient PeerOf(const asio::ip::tcp::socket& socket, bool secure) {
  beast::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  // A peer gone before it was asked is served as unknown; its first read fails anyway.
  if (ec) return {"", secure};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return {address.to_string(), secure};
}

TPlainConnection::TPlainConnection(asio::ip::tcp::socket&& socket, THttpHandler& handler,
                                   std::unique_ptr<TConnectionTable::TSlot> slot, TClient client)
    : THttpConnection(handler, std::move(slot)), client_(std::move(client)), stream_(std::move(socket)) {}

void TPlainConnection::Run() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
}

void TPlainConnection::Close() {
  beast::error_code ec;
  // Ignored: the peer may already be gone, and the socket closes with this object anyway.
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

TTlsConnection::TTlsConnection(asio::ip::tcp::socket&& socket, asio::ssl::context& context, THttpHandler& handler,
                               std::unique_ptr<TConnectionTable::TSlot> slot, TClient client)
    : THttpConnection(handler, std::move(slot)), client_(std::move(client)), stream_(std::move(socket), context) {}

void TTlsConnection::Run() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->stream_).expires_after(kHandshakeTimeout);
    self->stream_.async_handshake(beast::bind_front_handler(&TTlsConnection::OnHandshake, self));
  });
}

void TTlsConnection::OnHandshake(beast::error_code ec, std::size_t) {
  // A refused handshake (an old protocol, a scanner) is the client's affair: no log line.
  if (ec) return;
  WaitForRequest();
}

void TTlsConnection::Close() {
  beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
  // The outcome does not matter: the connection is finished either way.
  stream_.async_shutdown([self = shared_from_this()](beast::error_code, std::size_t) {});
}

template class THttpConnection<TPlainConnection>;
template class THttpConnection<TTlsConnection>;

}  // namespace web
