#include "http/TRoute.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "http/TRequestHandler.h"

namespace web {

namespace http = boost::beast::http;

namespace {

// An event, a close notice: small JSON documents. Routes that read no body keep the same
// limit, so a stray body is read and dropped rather than refused.
constexpr std::size_t kBodyLimit = 64 * 1024;
// A camera notice may carry a frame as a data URL: several megabytes from a phone.
constexpr std::size_t kCameraBodyLimit = 16 * 1024 * 1024;

bool IsFolder(std::string_view path) { return path.size() > 1 && path.back() == '/'; }

}  // namespace

bool TRoute::Allows(http::verb method) const {
  if (method == http::verb::get || method == http::verb::head) return (methods & kGet) != 0;
  return method == http::verb::post && (methods & kPost) != 0;
}

std::string TRoute::Allow() const {
  std::string allow;
  if (methods & kGet) allow = "GET, HEAD";
  if (methods & kPost) allow += allow.empty() ? "POST" : ", POST";
  return allow;
}

std::string_view TRoute::Rest(std::string_view target) const {
  return IsFolder(path) ? target.substr(path.size()) : std::string_view{};
}

std::span<const TRoute> TRoute::All() {
  using H = TRequestHandler;
  static constexpr std::array<TRoute, 12> kRoutes{{
      {"/", kGet, kBodyLimit, 0, "", &H::RootPage},
      {"/m", kGet, kBodyLimit, 0, "", &H::SessionPage},
      {"/m/event", kPost, kBodyLimit, 0, "event", &H::Event},
      {"/m/camera", kPost, kCameraBodyLimit, 0, "camera", &H::CameraEvent},
      {"/m/close", kPost, kBodyLimit, 0, "close", &H::CloseNotice},
      {"/client/", kGet, kBodyLimit, 0, "", &H::Asset},
      // Asked for by name at the root by browsers and phones whatever the page links.
      {"/favicon.ico", kGet, kBodyLimit, 0, "", &H::RootFile},
      {"/apple-touch-icon.png", kGet, kBodyLimit, 0, "", &H::RootFile},
      {"/temp/", kGet, kBodyLimit, 0, "", &H::TempFile},
      {"/healthz", kGet, kBodyLimit, kAdmin, "", &H::Health},
      {"/readyz", kGet, kBodyLimit, kAdmin, "", &H::Ready},
      {"/metrics", kGet, kBodyLimit, kAdmin | kAdminWhenOpen, "", &H::MetricsPage},
  }};
  return kRoutes;
}

const TRoute* TRoute::Find(std::string_view target) {
  for (const TRoute& route : All()) {
    if (IsFolder(route.path) ? target.starts_with(route.path) : target == route.path) return &route;
  }
  return nullptr;
}

const TRoute& TRoute::Of(THandler handler) {
  for (const TRoute& route : All()) {
    if (route.handler == handler) return route;
  }
  throw std::logic_error("a request handler without a route");
}

std::size_t TRoute::LargestBody() {
  static const std::size_t largest =
      std::max_element(All().begin(), All().end(), [](const TRoute& a, const TRoute& b) {
        return a.bodyLimit < b.bodyLimit;
      })->bodyLimit;
  return largest;
}

}  // namespace web
