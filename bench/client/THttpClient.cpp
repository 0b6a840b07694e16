/*
 * Carries one browser's requests over one connection, in coroutines. Send builds the request, has
 * Connect open a stream when open_ is false, and lets Exchange write it and read the response. At
 * most one of plain_ and secure_ is set, as the target's tls flag says. The stream, buffer_ and
 * cookies_ are shared between calls, so one Send must finish before the next starts.
 */
#include "THttpClient.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

namespace {

// Larger than anything the server sends (a temp file may be 32 MiB).
constexpr std::uint64_t kBodyLimit = 64ull << 20;

}  // namespace

// Only a reference to the target and the bare tls pointer are kept, so both must outlive the
// client; tls may be null only when the target does not use TLS.
THttpClient::THttpClient(asio::any_io_executor executor, const TTarget& target, asio::ssl::context* tls)
    : executor_(std::move(executor)), target_(target), tls_(tls) {}

void THttpClient::Close() {
  boost::system::error_code ignored;  // a socket the server already closed has nothing left to close
  if (plain_) plain_->socket().close(ignored);
  if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignored);
  plain_.reset();
  secure_.reset();
  // Bytes left over from the old connection would otherwise be read as the start of the next
  // response. The cookies stay, as they belong to the browser and not to the connection.
  buffer_.clear();
  open_ = false;
}

asio::awaitable<void> THttpClient::Connect() {
  Close();
  beast::tcp_stream* lowest = nullptr;
  if (target_.tls) {
    secure_.emplace(executor_, *tls_);
    lowest = &beast::get_lowest_layer(*secure_);
  } else {
    plain_.emplace(executor_);
    lowest = &*plain_;
  }
  if (target_.source) {
    // A socket must be open before it can be bound. Port 0 lets the system pick a free local port.
    lowest->socket().open(target_.endpoint.protocol());
    lowest->socket().bind({*target_.source, 0});
  }
  // This one deadline covers the connect and the TLS handshake together.
  lowest->expires_after(target_.timeout);
  co_await lowest->async_connect(target_.endpoint, use_awaitable);
  lowest->socket().set_option(asio::ip::tcp::no_delay(true));
  if (secure_) co_await secure_->async_handshake(asio::ssl::stream_base::client, use_awaitable);
  open_ = true;
}

template <class Stream>
asio::awaitable<TResponse> THttpClient::Exchange(Stream& stream, TRequest& request) {
  beast::get_lowest_layer(stream).expires_after(target_.timeout);
  co_await http::async_write(stream, request, use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await http::async_read(stream, buffer_, parser, use_awaitable);
  http::response<http::string_body> response = parser.release();
  KeepCookies(response.base());
  // Close destroys the object that stream refers to, so stream must not be touched after this; the
  // response was already taken out of the parser.
  if (!response.keep_alive()) Close();
  co_return TResponse{response.result_int(), std::move(response.body())};
}

asio::awaitable<TResponse> THttpClient::Send(http::verb verb, std::string_view path, std::string body) {
  TRequest request{verb, path, 11};
  request.set(http::field::host, target_.host);
  request.set(http::field::user_agent, "jobimages-load");
  if (!cookies_.empty()) {
    std::string cookie;
    for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    request.set(http::field::cookie, cookie);
  }
  if (verb == http::verb::post) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  for (int attempt = 0;; ++attempt) {
    bool reused = open_;
    if (!open_) co_await Connect();
    bool retry = false;
    try {
      if (secure_) co_return co_await Exchange(*secure_, request);
      co_return co_await Exchange(*plain_, request);
    } catch (const boost::system::system_error&) {
      // Only a kept-alive connection gets a second try: it may have been closed while idle.
      if (!reused || attempt > 0) throw;
      retry = true;
    }
    if (retry) Close();
  }
}

void THttpClient::KeepCookies(const http::fields& headers) {
  // Fields of the same name stand next to each other, so the walk ends at the first other name.
  for (auto it = headers.find(http::field::set_cookie); it != headers.end() && it->name() == http::field::set_cookie;
       ++it) {
    std::string_view text = it->value();
    // Attributes after the first semicolon are dropped: "id=ab; Path=/" stores id with the value
    // ab, replacing an earlier id.
    std::string_view pair = text.substr(0, text.find(';'));
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) cookies_[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }
}

}  // namespace bench
