#pragma once
// One client connection, plain or TLS (CRTP over Stream()), on the one event loop that
// accepted it, so it needs no strand: wait for a request, read its
// header, pick the body limit for its route, read the body, hand it to the request
// handler, write the answer (a file's body chunk by chunk), and only then read the next
// one. One request at a time means one write at a time: no two writes ever overlap on a
// stream. While it waits for a request it is idle, and the connection table may shed it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>

#include "net/TClient.h"
#include "net/TConnectionTable.h"
#include "net/THttpHandler.h"
#include "net/TTlsStream.h"

namespace web {

// The peer of a freshly accepted socket, as the request handler sees it.
TClient PeerOf(const boost::asio::ip::tcp::socket& socket, bool secure);

template <class Derived>
class THttpConnection : public TSheddable {
 public:
  THttpConnection(THttpHandler& handler, std::unique_ptr<TConnectionTable::TSlot> slot)
      : handler_(handler), slot_(std::move(slot)) {}
  void Shed() override;

 protected:
  void WaitForRequest();

 private:
  using StreamedResponse = boost::beast::http::response<boost::beast::http::buffer_body>;
  using LastingResponse = boost::beast::http::response<boost::beast::http::span_body<const char>>;

  Derived& Self() { return static_cast<Derived&>(*this); }
  void OnFirstBytes(boost::beast::error_code ec, std::size_t bytes);
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec, std::size_t bytes);
  void ReadBody();
  void OnBody(boost::beast::error_code ec, std::size_t bytes);
  void Dispatch();
  void Write(THttpHandler::Answer answer);
  void WriteLasting(THttpHandler::Answer answer);
  void WriteChunks();
  void OnWrite(boost::beast::error_code ec, bool keepAlive);
  void Refuse(THttpHandler::Response response);

  THttpHandler& handler_;
  std::unique_ptr<TConnectionTable::TSlot> slot_;
  bool idle_ = false;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // The answer being written; kept here until its write completes.
  std::optional<THttpHandler::Response> response_;
  // An embedded file's answer: its header, and its body where the program keeps it.
  std::optional<LastingResponse> lasting_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> continue_;
  // A file's answer: its header, its serializer and the file, until the last chunk is out.
  std::optional<StreamedResponse> streamed_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> serializer_;
  std::shared_ptr<TFileStream> file_;
  // The memory the body being read may take, until the request is handed over.
  TBodyBudget::TShare bodyShare_;
};

class TPlainConnection : public THttpConnection<TPlainConnection>,
                         public std::enable_shared_from_this<TPlainConnection> {
 public:
  TPlainConnection(boost::asio::ip::tcp::socket&& socket, THttpHandler& handler,
                   std::unique_ptr<TConnectionTable::TSlot> slot, TClient client);
  void Run();
  boost::beast::tcp_stream& Stream() { return stream_; }
  const TClient& Client() const { return client_; }
  void Close();

 private:
  TClient client_;
  boost::beast::tcp_stream stream_;
};

class TTlsConnection : public THttpConnection<TTlsConnection>, public std::enable_shared_from_this<TTlsConnection> {
 public:
  TTlsConnection(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& context, THttpHandler& handler,
                 std::unique_ptr<TConnectionTable::TSlot> slot, TClient client);
  void Run();
  TTlsStream& Stream() { return stream_; }
  const TClient& Client() const { return client_; }
  void Close();

 private:
  void OnHandshake(boost::beast::error_code ec, std::size_t);

  TClient client_;
  TTlsStream stream_;
};

}  // namespace web
