#pragma once
// The routes the server answers, in one table: the request handler, its 405 answers and
// the connection's body limits all read it, so a route is added in one place.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <ostream>  // verb.hpp needs it and does not include it
#include <boost/beast/http/verb.hpp>

namespace web {

enum class TRouteName { Root, Page, Event, Camera, Close, Asset, Temp, Health, Ready, Metrics };

struct TRoute {
  // Methods a route takes; GET brings HEAD with it.
  static constexpr unsigned kGet = 1;
  static constexpr unsigned kPost = 2;

  TRouteName name;
  std::string_view path;  // the whole path, or a folder (its files) when it ends in '/'
  unsigned methods;
  std::size_t bodyLimit;  // the largest body a request may carry
  bool onSession;         // answered from the session's strand on the worker pool
  bool admin;             // a health or metrics route: also served on the admin port

  bool Allows(boost::beast::http::verb method) const;
  // The Allow header of a 405 answer.
  std::string Allow() const;
  // The part of path after a folder route's own path ("" for a whole-path route).
  std::string_view Rest(std::string_view path) const;

  static std::span<const TRoute> All();
  // The route for a path (without base path and query), or nullptr.
  static const TRoute* Find(std::string_view path);
  // The largest body of any route: the limit until a request's header names its route.
  static std::size_t LargestBody();
};

}  // namespace web
