#pragma once
// Routes one request to its answer. Pages and files are answered at once; events go to
// their session's strand on the worker pool and are answered from there. No socket here:
// tests hand in requests and read the responses.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "TClient.h"
#include "TServerConfig.h"
#include "TSessionPage.h"
#include "TSessionList.h"
#include "TTempFolder.h"

namespace web {

class TRequestHandler {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // Called once per request, possibly on a worker thread.
  using Reply = std::function<void(Response)>;

  TRequestHandler(const TServerConfig& config, TSessionList& sessions);

  void Handle(Request request, TClient client, Reply reply);

  // The largest body the target may carry: a camera frame is far larger than an event.
  static std::size_t BodyLimit(std::string_view target);
  // The answer for a body over the limit (the connection closes after it).
  Response TooLarge(unsigned version) const;
  // The answer for a request that could not be parsed.
  Response Malformed(unsigned version) const;

 private:
  Response Route(const Request& request, const TClient& client, std::string_view path, std::string_view query);
  Response RootPage(const Request& request, std::string_view query) const;
  Response SessionPage(const Request& request, const TClient& client);
  Response Asset(const Request& request, std::string_view path) const;
  // The rendered page for this boot document (without the session id), reused while it repeats.
  std::shared_ptr<const TSessionPage> PageFor(const boost::json::object& boot);
  Response TempFile(const Request& request, std::string_view name) const;
  Response CloseNotice(const Request& request);
  void Event(Request request, const TClient& client, Reply reply, bool camera);

  Response Json(const Request& request, unsigned status, std::string body) const;
  Response Text(const Request& request, unsigned status, std::string_view text) const;
  Response Finish(Response response, unsigned version, bool keepAlive, bool head) const;

  const TServerConfig& config_;
  TSessionList& sessions_;
  TTempFolder temp_;
  std::mutex pageMutex_;
  std::string pageKey_;  // the boot document page_ was rendered from
  std::shared_ptr<const TSessionPage> page_;
};

}  // namespace web
