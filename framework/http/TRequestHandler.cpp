#include "http/TRequestHandler.h"

#include <boost/json.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "client/TClientAssets.h"
#include "sessions/TEventRequest.h"
#include "net/TConnectionTable.h"
#include "http/TContentCoding.h"
#include "observe/TLog.h"
#include "observe/TMetrics.h"
#include "observe/TMetricsWriter.h"
#include "http/TPageShell.h"
#include "http/TSessionPage.h"

namespace web {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// Embedded files under a versioned path never change: a year, as good as forever.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Threads that open and read temp files: a slow disk holds these, never a network thread.
constexpr unsigned kFileThreads = 4;
// The cookie naming the instance that holds the session, for a proxy's stick or hash rule.
constexpr std::string_view kInstanceCookie = "jobimages_instance";

constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

bool IsHead(const TRequestHandler::Request& request) { return request.method() == http::verb::head; }

}  // namespace

TRequestHandler::TRequestHandler(const THttpSettings& config, TSessionList& sessions, TEventRunner& runner)
    : config_(config),
      sessions_(sessions),
      runner_(runner),
      temp_(config.tempFolder),
      proxies_(config.network.trustedProxies),
      files_(kFileThreads),
      page_(MakePage(config, sessions)) {}

TRequestHandler::~TRequestHandler() { StopFiles(); }

void TRequestHandler::StopFiles() { files_.join(); }

std::size_t TRequestHandler::BodyLimit(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  const TRoute* route = InsideBase(path) ? TRoute::Find(path) : nullptr;
  // An unknown target is answered 404 whatever it carries: the smallest limit will do.
  return route ? route->bodyLimit : TRoute::Find("/")->bodyLimit;
}

bool TRequestHandler::InsideBase(std::string_view& path) const {
  const std::string& base = config_.network.basePath;
  if (base.empty()) return true;
  if (!path.starts_with(base)) return false;
  std::string_view inside = path.substr(base.size());
  if (inside.empty()) inside = "/";
  if (inside.front() != '/') return false;
  path = inside;
  return true;
}

bool TRequestHandler::Reachable(const TRoute& route, const TClient& client) const {
  // The admin port answers health and metrics and nothing else.
  if (client.admin) return route.admin;
  // With an admin port, the counters leave the public ports; health stays for the proxies.
  return !(route.name == TRouteName::Metrics && config_.network.adminPort);
}

void TRequestHandler::Handle(Request request, TClient client, Reply reply) {
  client = proxies_.Resolve(client, request.base());
  std::string_view target = request.target();
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  const TRoute* route = InsideBase(path) ? TRoute::Find(path) : nullptr;
  if (!route || !Reachable(*route, client)) return reply(Text(request, 404, "Not Found"));
  if (!route->Allows(request.method())) {
    Response refused = Text(request, 405, "Method Not Allowed");
    refused.set(http::field::allow, route->Allow());
    return reply(std::move(refused));
  }
  if (request.body().size() > route->bodyLimit) return reply(TooLarge(request.version()));
  if (route->onSession) {
    return Event(std::move(request), client, std::move(reply), route->name == TRouteName::Camera);
  }
  if (route->name == TRouteName::Temp) {
    std::string name(route->Rest(path));
    return boost::asio::post(files_, [this, request = std::move(request), name = std::move(name),
                                      reply = std::move(reply)] { reply(TempFile(request, name)); });
  }
  if (route->name == TRouteName::Asset) return reply(Asset(request, route->Rest(path)));
  Response response;
  try {
    response = Route(*route, request, client, route->Rest(path), query);
  } catch (const std::exception& e) {
    TLog::Error("request for " + std::string(path) + " from " + client.address + " failed: " + e.what());
    response = Text(request, 500, config_.messages.unavailable);
  }
  reply(std::move(response));
}

TRequestHandler::Response TRequestHandler::Route(const TRoute& route, const Request& request,
                                                 const TClient& client, std::string_view rest,
                                                 std::string_view query) {
  switch (route.name) {
    case TRouteName::Root: return RootPage(request, query);
    case TRouteName::Page: {
      if (draining_) {
        Metrics().Refused(TPageRefusal::Draining);
        return Text(request, 503, config_.messages.unavailable);
      }
      Response page = SessionPage(request, client);
      if (page.result() == http::status::ok) SetInstanceCookie(page, client);
      return page;
    }
    case TRouteName::Close: return CloseNotice(request);
    case TRouteName::Health: return Text(request, 200, "ok");
    case TRouteName::Ready: return Ready(request);
    case TRouteName::Metrics: return MetricsPage(request);
    default: return Text(request, 404, "Not Found");
  }
}

void TRequestHandler::SetInstanceCookie(Response& response, const TClient& client) const {
  const TNetworkSettings& network = config_.network;
  if (config_.instanceId.empty()) return;
  std::string cookie = std::string(kInstanceCookie) + "=" + config_.instanceId +
                       "; Path=" + (network.basePath.empty() ? "/" : network.basePath) + "; HttpOnly; SameSite=Lax";
  if (client.secure) cookie += "; Secure";
  response.set(http::field::set_cookie, cookie);
}

TRequestHandler::Response TRequestHandler::Ready(const Request& request) const {
  if (!listening_) return Text(request, 503, "not listening");
  if (draining_) return Text(request, 503, "draining");
  if (sessions_.Count() >= config_.timings.maxSessions) return Text(request, 503, "session cap reached");
  return Text(request, 200, "ready");
}

TRequestHandler::Response TRequestHandler::MetricsPage(const Request& request) const {
  TMetricsWriter::TGauges gauges{sessions_.Count(), draining_, connections_ ? connections_->Counts() : TConnectionCounts{},
                                 runner_.DatabaseWaits()};
  std::string text = TMetricsWriter::Write(Metrics(), gauges);
  if (config_.extraMetrics) text += config_.extraMetrics();
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(text);
  return Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request));
}

TRequestHandler::Response TRequestHandler::RootPage(const Request& request, std::string_view query) const {
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src " + TPageShell::RootScriptSource(config_.network.basePath) +
                   "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.body() = TPageShell::RootPage(config_.title, query, config_.network.basePath);
  return Finish(std::move(response), request.version(), request.keep_alive(),
                IsHead(request));
}

TRequestHandler::Response TRequestHandler::SessionPage(const Request& request, const TClient& client) {
  bool head = request.method() == http::verb::head;
  // An image, a script or a frame asking for the page is no page load: it gets no session.
  std::string_view dest = request["Sec-Fetch-Dest"];
  if (!dest.empty() && dest != "document" && dest != "empty") {
    Metrics().Refused(TPageRefusal::NotAPage);
    return Text(request, 403, "Forbidden");
  }
  // HEAD learns the page's length from a stand-in id of the same length: no session for it.
  std::string id(32, '0');
  if (!head) {
    TPageRefusal refusal{};
    std::shared_ptr<TSession> session = sessions_.Create(client.address, refusal);
    if (!session) {
      Metrics().Refused(refusal);
      return Text(request, 503, config_.messages.unavailable);
    }
    id = session->Id();
  }
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", kPagePolicy);
  response.set("Permissions-Policy", "camera=(self), microphone=(), geolocation=()");
  response.set(http::field::vary, "Accept-Encoding");
  // The page echoes nothing from the request, so compressing it beside the session id leaks nothing.
  TContentCoding::TKind coding = TContentCoding::Best(request[http::field::accept_encoding]);
  if (coding != TContentCoding::identity) response.set(http::field::content_encoding, TContentCoding::Name(coding));
  response.body() = page_.Body(id, coding);
  return Finish(std::move(response), request.version(), request.keep_alive(), head);
}

TSessionPage TRequestHandler::MakePage(const THttpSettings& config, const TSessionList& sessions) {
  const std::string& base = config.network.basePath;
  json::object boot{
      {"page", sessions.Page()},
      {"messages", {{"unavailable", config.messages.unavailable},
                    {"connectionError", config.messages.connectionError},
                    {"retrying", config.messages.retrying}}},
      {"endpoints", {{"event", base + "/m/event"}, {"camera", base + "/m/camera"}, {"close", base + "/m/close"}}},
  };
  return TSessionPage(config.title, boot, base);
}

TRequestHandler::Answer TRequestHandler::Asset(const Request& request, std::string_view path) const {
  // "<hash>/<name>" is the versioned form the page uses; a bare name is for anyone else.
  std::size_t slash = path.find('/');
  std::string_view version = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const client::TAsset* asset = name == "page.html" ? nullptr : client::TClientAssets::Find(name);
  if (!asset) return Text(request, 404, "Not Found");
  TContentCoding::TKind coding = TContentCoding::Best(request[http::field::accept_encoding]);
  std::string_view body = coding == TContentCoding::brotli ? asset->brotli
                          : coding == TContentCoding::gzip ? asset->gzip
                                                           : asset->bytes;
  std::string etag = "\"" + std::string(asset->hash);
  if (coding != TContentCoding::identity) etag += "-" + std::string(TContentCoding::Name(coding));
  etag += "\"";
  bool current = version == client::TClientAssets::BuildHash();
  bool fresh = request[http::field::if_none_match].find(etag) != std::string_view::npos;
  Response response{fresh ? http::status::not_modified : http::status::ok, request.version()};
  response.set(http::field::etag, etag);
  response.set(http::field::vary, "Accept-Encoding");
  response.set(http::field::cache_control, current ? kImmutable : std::string_view("no-cache"));
  if (fresh) return Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request));
  response.set(http::field::content_type, asset->contentType);
  if (coding != TContentCoding::identity) response.set(http::field::content_encoding, TContentCoding::Name(coding));
  response = Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request));
  response.content_length(body.size());
  if (IsHead(request)) return response;
  // The embedded bytes live as long as the program: the connection writes them from there.
  return Answer(std::move(response), body);
}

TRequestHandler::Answer TRequestHandler::TempFile(const Request& request, std::string_view name) {
  TTempFolder::TResult file = temp_.Open(name);
  if (file.status == 400) return Text(request, 400, "Bad Request");
  if (file.status != 200) return Text(request, 404, "Not Found");
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, file.contentType);
  response.set(http::field::cache_control, "no-cache");
  // Whatever lands in the folder is shown, never run as part of the application.
  response.set("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'");
  response = Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request));
  response.content_length(file.size);
  if (IsHead(request) || file.size == 0) return response;
  return Answer(std::move(response), std::make_shared<TFileStream>(file.Release(), file.size, files_.get_executor()));
}

TRequestHandler::Response TRequestHandler::CloseNotice(const Request& request) {
  TCloseRequest notice;
  try {
    notice = TCloseRequest::Parse(request.body());
  } catch (const EBadRequest& e) {
    return Json(request, 400, ProblemBody("bad-request", e.what()));
  }
  std::shared_ptr<TSession> session = sessions_.Find(notice.session);
  if (!session) return Json(request, 404, ProblemBody("session-ended"));
  if (sessions_.NoticeClose(session, TSession::Clock::now())) runner_.WindowClosed(session);
  Response response{http::status::no_content, request.version()};
  return Finish(std::move(response), request.version(), request.keep_alive(), false);
}

void TRequestHandler::Event(Request request, const TClient& client, Reply reply, bool camera) {
  (void)client;  // the session keeps the address its page came from
  TEventRequest event;
  try {
    event = TEventRequest::Parse(request.body());
  } catch (const EBadRequest& e) {
    Metrics().Event(TEventOutcome::Refused);
    return reply(Json(request, 400, ProblemBody("bad-request", e.what())));
  }
  std::shared_ptr<TSession> session = sessions_.Find(event.session);
  if (!session) {
    Metrics().Event(TEventOutcome::SessionEnded);
    return reply(Json(request, 404, ProblemBody("session-ended")));
  }
  // The request (a frame, maybe) is dropped here; only its header facts travel on.
  Request head{request.method(), request.target(), request.version()};
  head.keep_alive(request.keep_alive());
  request = {};
  auto done = [this, head = std::move(head), reply = std::move(reply)](TAnswer answer) {
    reply(Json(head, answer.status, std::move(answer.body)));
  };
  runner_.Submit(session, {std::move(event), camera, std::move(done), TSession::Clock::now()});
}

TRequestHandler::Response TRequestHandler::Json(const Request& request, unsigned status, std::string body) const {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return Finish(std::move(response), request.version(), request.keep_alive(), false);
}

TRequestHandler::Response TRequestHandler::Text(const Request& request, unsigned status, std::string_view text) const {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::string(text) + "\n";
  return Finish(std::move(response), request.version(), request.keep_alive(),
                IsHead(request));
}

TRequestHandler::Response TRequestHandler::TooLarge(unsigned version) const {
  Request request{http::verb::post, "/", version};
  Response response = Json(request, 413, ProblemBody("too-large"));
  response.keep_alive(false);
  return response;
}

TRequestHandler::Response TRequestHandler::Malformed(unsigned version) const {
  Request request{http::verb::get, "/", version};
  Response response = Text(request, 400, "Bad Request");
  response.keep_alive(false);
  return response;
}

TRequestHandler::Response TRequestHandler::Finish(Response response, unsigned version, bool keepAlive,
                                                  bool head) const {
  response.version(version);
  response.set(http::field::server, config_.title);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  // For browsers that predate the policy's frame-ancestors: nothing of ours is framed.
  response.set("X-Frame-Options", "DENY");
  response.keep_alive(keepAlive);
  response.prepare_payload();
  // A HEAD answer says how long the body would be and sends none.
  if (head) response.body().clear();
  return response;
}

}  // namespace web
