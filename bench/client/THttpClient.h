#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// Where the server is and how to reach it.
struct TTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;  // the Host header
  bool tls = false;
  // The local address to connect from (another loopback address poses as another client).
  std::optional<boost::asio::ip::address> source;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct TResponse {
  unsigned status = 0;
  std::string body;
};

// One browser's connection: keep-alive HTTP/1.1 over TCP or TLS 1.2, cookies kept as a
// browser keeps them (a proxy in front may route by one).
class THttpClient {
 public:
  THttpClient(boost::asio::any_io_executor executor, const TTarget& target, boost::asio::ssl::context* tls);

  // Sends one request on the open connection, opening one when there is none. A kept-alive
  // connection the server closed meanwhile is opened again once and the request repeated, as
  // a browser does (an event's repeat carries the same seq, so it never runs twice).
  boost::asio::awaitable<TResponse> Send(boost::beast::http::verb verb, std::string_view path, std::string body);

  // The next request opens a new connection (and makes a new TLS handshake).
  void Close();

 private:
  using TRequest = boost::beast::http::request<boost::beast::http::string_body>;

  boost::asio::awaitable<void> Connect();
  template <class Stream>
  boost::asio::awaitable<TResponse> Exchange(Stream& stream, TRequest& request);
  void KeepCookies(const boost::beast::http::fields& headers);

  boost::asio::any_io_executor executor_;
  const TTarget& target_;
  boost::asio::ssl::context* tls_;
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> secure_;
  bool open_ = false;
  boost::beast::flat_buffer buffer_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace bench
