#pragma once
// What a connection hands each request to: the one generic handler the transport knows.
// The transport reads and writes; what a request means is the handler's business.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "net/TBodyBudget.h"
#include "net/TClient.h"
#include "net/TFileStream.h"

namespace web {

class THttpHandler {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // What goes back: a whole response; or its header with the body streamed from a file; or
  // its header with bytes that live as long as the program (an embedded file), written from
  // where they lie, never copied into the answer.
  struct Answer {
    Answer(Response response) : response(std::move(response)) {}
    Answer(Response header, std::shared_ptr<TFileStream> file) : response(std::move(header)), file(std::move(file)) {}
    Answer(Response header, std::string_view lasting) : response(std::move(header)), lasting(lasting) {}
    Response response;
    std::shared_ptr<TFileStream> file;
    std::string_view lasting;
  };
  // Called once per request: at once on the connection's own thread, or later on another.
  using Reply = std::function<void(Answer)>;
  // Leave to read a body: its share of the memory for bodies in flight, or the answer that
  // refuses it unread (the connection closes after it).
  struct Admission {
    TBodyBudget::TShare share;
    std::optional<Response> refusal;
  };

  virtual ~THttpHandler() = default;
  // client: the peer as the connection saw it.
  virtual void Handle(Request request, TClient client, Reply reply) = 0;
  // The largest body the target may carry.
  virtual std::size_t BodyLimit(std::string_view target) const = 0;
  // The largest body of any target: the bound until the header names its target.
  virtual std::size_t LargestBody() const = 0;
  // Before a body of up to bytes is read; the share is held until the request is handed over.
  virtual Admission AdmitBody(const Request::header_type& header, std::size_t bytes) = 0;
  // The answer for a body over the limit (the connection closes after it).
  virtual Response TooLarge(unsigned version) const = 0;
  // The answer for a request that could not be parsed.
  virtual Response Malformed(unsigned version) const = 0;
};

}  // namespace web
