#pragma once
// The routes the server answers, in one table: each row binds a path to its methods, its body
// limit, where it is served and the function that answers it. The request handler, its 405
// answers, the connection's body limits, the boot document's endpoints and the page shell's
// links all read it, so a new route is one row and one function.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <ostream>  // verb.hpp needs it and does not include it
#include <boost/beast/http/verb.hpp>

namespace web {

class TRequestHandler;
struct TCall;

struct TRoute {
  // Methods a route takes; GET brings HEAD with it.
  static constexpr unsigned kGet = 1;
  static constexpr unsigned kPost = 2;
  // Where a route is served: everywhere but the admin port by default.
  static constexpr unsigned kAdmin = 1;          // on the admin port too (health, metrics)
  static constexpr unsigned kAdminWhenOpen = 2;  // only there, once an admin port is open
  // Answers one request; it replies through the call at once or later, from another thread.
  using THandler = void (TRequestHandler::*)(TCall& call);

  std::string_view path;  // the whole path, or a folder (its files) when it ends in '/'
  unsigned methods;
  std::size_t bodyLimit;      // the largest body a request may carry
  unsigned where;             // kAdmin, kAdminWhenOpen or 0
  std::string_view endpoint;  // the name the page posts to it by, in its boot document; or ""
  THandler handler;

  bool Allows(boost::beast::http::verb method) const;
  // The Allow header of a 405 answer.
  std::string Allow() const;
  // The part of path after a folder route's own path ("" for a whole-path route).
  std::string_view Rest(std::string_view path) const;

  static std::span<const TRoute> All();
  // The route for a path (without base path and query), or nullptr.
  static const TRoute* Find(std::string_view path);
  // The route a handler answers; every handler has one.
  static const TRoute& Of(THandler handler);
  // The largest body of any route: the limit until a request's header names its route.
  static std::size_t LargestBody();
};

}  // namespace web
