#include "http/TRoute.h"

#include <algorithm>
#include <array>

namespace web {

namespace http = boost::beast::http;

namespace {

// An event, a close notice: small JSON documents. Routes that read no body keep the same
// limit, so a stray body is read and dropped rather than refused.
constexpr std::size_t kBodyLimit = 64 * 1024;
// A camera notice may carry a frame as a data URL: several megabytes from a phone.
constexpr std::size_t kCameraBodyLimit = 16 * 1024 * 1024;

constexpr unsigned kGet = TRoute::kGet;
constexpr unsigned kPost = TRoute::kPost;

constexpr std::array<TRoute, 10> kRoutes{{
    {TRouteName::Root, "/", kGet, kBodyLimit, false, false},
    {TRouteName::Page, "/m", kGet, kBodyLimit, false, false},
    {TRouteName::Event, "/m/event", kPost, kBodyLimit, true, false},
    {TRouteName::Camera, "/m/camera", kPost, kCameraBodyLimit, true, false},
    {TRouteName::Close, "/m/close", kPost, kBodyLimit, false, false},
    {TRouteName::Asset, "/client/", kGet, kBodyLimit, false, false},
    {TRouteName::Temp, "/temp/", kGet, kBodyLimit, false, false},
    {TRouteName::Health, "/healthz", kGet, kBodyLimit, false, true},
    {TRouteName::Ready, "/readyz", kGet, kBodyLimit, false, true},
    {TRouteName::Metrics, "/metrics", kGet, kBodyLimit, false, true},
}};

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

std::span<const TRoute> TRoute::All() { return kRoutes; }

const TRoute* TRoute::Find(std::string_view target) {
  for (const TRoute& route : kRoutes) {
    if (IsFolder(route.path) ? target.starts_with(route.path) : target == route.path) return &route;
  }
  return nullptr;
}

std::size_t TRoute::LargestBody() {
  static const std::size_t largest =
      std::max_element(kRoutes.begin(), kRoutes.end(), [](const TRoute& a, const TRoute& b) {
        return a.bodyLimit < b.bodyLimit;
      })->bodyLimit;
  return largest;
}

}  // namespace web
