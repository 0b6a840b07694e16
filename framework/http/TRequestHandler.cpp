#include "http/TRequestHandler.h"

#include <boost/json.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "client/TClientAssets.h"
#include "sessions/TEventRequest.h"
#include "net/TConnectionTable.h"
#include "http/TContentCoding.h"
#include "http/TOutcomeStatus.h"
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
// The cookie holding a browser's device proof: sealed, so the browser can neither read nor change it.
constexpr std::string_view kDeviceCookie = "jobimages_device";

constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// A body up to an event's size reads without asking: the connection caps bound those.
constexpr std::size_t kFreeBody = 64 * 1024;
// What larger bodies (camera frames) being read may hold together: a dozen phones' frames at
// once, while a crowd announcing 16 MiB each and sending slowly is held to this.
constexpr std::size_t kBodiesInFlight = 64 * 1024 * 1024;

bool IsHead(const TRequestHandler::Request& request) { return request.method() == http::verb::head; }

// Whether an answer of this type may be shown as a page: all but the runtime's script and JSON.
bool MayBeShown(std::string_view contentType) {
  return !contentType.starts_with("application/json") && !contentType.starts_with("text/javascript");
}

// The value of the named cookie in the request's Cookie fields, or "" (also for one too long to be ours).
std::string CookieValue(const TRequestHandler::Request& request, std::string_view name) {
  auto [field, last] = request.equal_range(http::field::cookie);
  for (; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (!pair.starts_with(name) || pair.size() <= name.size() || pair[name.size()] != '=') continue;
      std::string_view value = pair.substr(name.size() + 1);
      if (value.size() > TSealer::kMaxSealed) return {};
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

TRequestHandler::TRequestHandler(const THttpSettings& config, TSessionList& sessions, TEventRunner& runner)
    : config_(config),
      sessions_(sessions),
      runner_(runner),
      temp_(config.tempFolder),
      proxies_(config.network.trustedProxies),
      files_(kFileThreads),
      pageSeal_(config.sealer, config.timings.idle),
      page_(MakePage(config, sessions)),
      bodies_(kFreeBody, kBodiesInFlight) {}

TRequestHandler::~TRequestHandler() { StopFiles(); }

void TRequestHandler::StopFiles() { files_.join(); }

std::size_t TRequestHandler::BodyLimit(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  const TRoute* route = InsideBase(path) ? TRoute::Find(path) : nullptr;
  // An unknown target is answered 404 whatever it carries: the smallest limit will do.
  return route ? route->bodyLimit : TRoute::Find("/")->bodyLimit;
}

TRequestHandler::Admission TRequestHandler::AdmitBody(const Request::header_type& header, std::size_t bytes) {
  if (std::optional<TBodyBudget::TShare> share = bodies_.Take(bytes)) return {std::move(*share), std::nullopt};
  Metrics().bodiesRefused++;
  Request request{header.method(), header.target(), header.version()};
  Response busy = Json(request, 503, ProblemBody("busy"));
  busy.set(http::field::retry_after, "1");
  // The body is not read, so the connection cannot go on.
  busy.keep_alive(false);
  return {{}, std::move(busy)};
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
  if (client.admin) return (route.where & TRoute::kAdmin) != 0;
  // With an admin port, the counters leave the public ports; health stays for the proxies.
  return !((route.where & TRoute::kAdminWhenOpen) && config_.network.adminPort);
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
  TCall call{std::move(request), std::move(client), std::string(route->Rest(path)), std::string(query), std::move(reply)};
  try {
    (this->*route->handler)(call);
  } catch (const std::exception& e) {
    TLog::Error("request for " + std::string(route->path) + call.rest + " from " + call.client.address +
                " failed: " + e.what());
    // A handler that handed its answer on before it failed answers from there.
    if (call.reply) call.Answer(Text(call.request, 500, config_.messages.unavailable));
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

std::string TRequestHandler::DeviceCookie(std::string_view proof, bool secure) const {
  // Sent only to the event routes, never across sites, and never readable by the page's script.
  std::string cookie = std::string(kDeviceCookie) + "=" + std::string(proof) + "; Path=" + config_.network.basePath +
                       std::string(TRoute::Of(&TRequestHandler::SessionPage).path) + "; Max-Age=" +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(TLoginThrottle::kProofLasts).count()) +
                       "; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

void TRequestHandler::Health(TCall& call) { call.Answer(Text(call.request, 200, "ok")); }

void TRequestHandler::Ready(TCall& call) {
  const Request& request = call.request;
  if (!listening_) return call.Answer(Text(request, 503, "not listening"));
  if (draining_) return call.Answer(Text(request, 503, "draining"));
  // Only logged-in sessions fill the cap: others make room, and pages awaiting a first event sit
  // in their own pool and refuse no one.
  if (sessions_.Admission() == TAdmission::AtCap) return call.Answer(Text(request, 503, "session cap reached"));
  bool databaseDown = config_.databaseDown && config_.databaseDown();
  // The target and the reason are in the log: the public ports need not name hosts.
  if (databaseDown && config_.readyNeedsDatabase) return call.Answer(Text(request, 503, "database unreachable"));
  call.Answer(Text(request, 200, databaseDown ? "ready; database unreachable" : "ready"));
}

void TRequestHandler::MetricsPage(TCall& call) {
  const Request& request = call.request;
  TMetricsWriter::TGauges gauges{sessions_.Live(),
                                 sessions_.Unproven(),
                                 config_.timings.maxSessions,
                                 draining_,
                                 connections_ ? connections_->Counts() : TConnectionCounts{},
                                 TLog::Dropped(),
                                 runner_.DatabaseWaits()};
  gauges.sessionsByKind = sessions_.Kinds();
  std::string text = TMetricsWriter::Write(Metrics(), gauges);
  if (config_.extraMetrics) text += config_.extraMetrics();
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(text);
  call.Answer(Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request)));
}

void TRequestHandler::RootPage(TCall& call) {
  const Request& request = call.request;
  const std::string page = config_.network.basePath + std::string(TRoute::Of(&TRequestHandler::SessionPage).path);
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", "default-src 'none'; script-src " + TPageShell::RootScriptSource(page) +
                                              "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.body() = TPageShell::RootPage(config_.title, call.query, page);
  call.Answer(Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request)));
}

void TRequestHandler::SessionPage(TCall& call) {
  if (draining_) {
    Metrics().Refused(TPageRefusal::Draining);
    return call.Answer(Text(call.request, 503, config_.messages.unavailable));
  }
  Response page = NewSession(call.request, call.client);
  if (page.result() == http::status::ok) SetInstanceCookie(page, call.client);
  call.Answer(std::move(page));
}

TRequestHandler::Response TRequestHandler::NewSession(const Request& request, const TClient& client) {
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
    TNewSession created = sessions_.Create(client.address);
    if (!created.session) return Text(request, StatusOf(created.admission), config_.messages.unavailable);
    id = created.session->Id();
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
      // How long the session outlives its last request: the page stops retrying by itself then.
      {"sessionTimeout", config.timings.idle.count()},
  };
  json::object& endpoints = boot["endpoints"].emplace_object();
  for (const TRoute& route : TRoute::All()) {
    if (!route.endpoint.empty()) endpoints[route.endpoint] = base + std::string(route.path);
  }
  return TSessionPage(config.title, boot, base + std::string(TRoute::Of(&TRequestHandler::Asset).path));
}

void TRequestHandler::Asset(TCall& call) {
  const Request& request = call.request;
  std::string_view path = call.rest;
  // "<hash>/<name>" is the versioned form the page uses; a bare name is for anyone else.
  std::size_t slash = path.find('/');
  std::string_view version = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const client::TAsset* asset = name == "page.html" ? nullptr : client::TClientAssets::Find(name);
  if (!asset) return call.Answer(Text(request, 404, "Not Found"));
  TContentCoding::TKind coding = TContentCoding::Best(request[http::field::accept_encoding]);
  std::string_view body = coding == TContentCoding::brotli ? asset->brotli
                          : coding == TContentCoding::gzip ? asset->gzip
                                                           : asset->bytes;
  // An image is compressed already: a copy no smaller than the file goes as the file.
  if (body.size() >= asset->bytes.size()) {
    coding = TContentCoding::identity;
    body = asset->bytes;
  }
  std::string etag = "\"" + std::string(asset->hash);
  if (coding != TContentCoding::identity) etag += "-" + std::string(TContentCoding::Name(coding));
  etag += "\"";
  bool current = version == client::TClientAssets::BuildHash();
  bool fresh = request[http::field::if_none_match].find(etag) != std::string_view::npos;
  Response response{fresh ? http::status::not_modified : http::status::ok, request.version()};
  response.set(http::field::etag, etag);
  response.set(http::field::vary, "Accept-Encoding");
  response.set(http::field::cache_control, current ? kImmutable : std::string_view("no-cache"));
  if (fresh) return call.Answer(Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request)));
  response.set(http::field::content_type, asset->contentType);
  if (coding != TContentCoding::identity) response.set(http::field::content_encoding, TContentCoding::Name(coding));
  response = Finish(std::move(response), request.version(), request.keep_alive(), IsHead(request));
  response.content_length(body.size());
  if (IsHead(request)) return call.Answer(std::move(response));
  // The embedded bytes live as long as the program: the connection writes them from there.
  call.Answer(Answer(std::move(response), body));
}

void TRequestHandler::RootFile(TCall& call) {
  std::string_view path = call.request.target();
  path = path.substr(0, path.find('?'));
  call.rest = std::string(path.substr(path.rfind('/') + 1));
  Asset(call);
}

void TRequestHandler::TempFile(TCall& call) {
  // Opening and reading wait on the disk: the file pool answers.
  boost::asio::post(files_, [this, request = std::move(call.request), name = std::move(call.rest),
                             reply = std::exchange(call.reply, nullptr)] { reply(OpenTempFile(request, name)); });
}

TRequestHandler::Answer TRequestHandler::OpenTempFile(const Request& request, std::string_view name) {
  TTempFolder::TResult file = temp_.Open(name);
  if (file.outcome != TTempFolder::TOutcome::Served) {
    unsigned status = StatusOf(file.outcome);
    return Text(request, status, status == 400 ? "Bad Request" : "Not Found");
  }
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

void TRequestHandler::CloseNotice(TCall& call) {
  const Request& request = call.request;
  TCloseRequest notice;
  try {
    notice = TCloseRequest::Parse(request.body());
  } catch (const EBadRequest& e) {
    return call.Answer(Json(request, 400, ProblemBody("bad-request", e.what())));
  }
  std::shared_ptr<TSession> session = sessions_.Find(notice.session);
  auto now = TSession::Clock::now();
  // Ended on purpose: no copy of its page's state may make it again while one could open.
  std::optional<TPageSeal::TOpened> state;
  if (!session && !notice.resume.empty()) state = pageSeal_.Open(notice.resume);
  bool known = session || (state && state->session == notice.session);
  if (known) ended_.Add(notice.session, now + config_.timings.idle);
  // A session held elsewhere, or before a restart, is ended here all the same: its state is void.
  if (!known) return call.Answer(Json(request, 404, ProblemBody("session-ended")));
  if (session && sessions_.NoticeClose(session, now)) runner_.WindowClosed(session);
  Response response{http::status::no_content, request.version()};
  call.Answer(Finish(std::move(response), request.version(), request.keep_alive(), false));
}

void TRequestHandler::Event(TCall& call) { SessionEvent(call, ui::TEndpoint::Event); }

void TRequestHandler::CameraEvent(TCall& call) { SessionEvent(call, ui::TEndpoint::Camera); }

void TRequestHandler::SessionEvent(TCall& call, ui::TEndpoint endpoint) {
  // The session keeps the address its page came from.
  Request& request = call.request;
  TEventRequest event;
  try {
    event = TEventRequest::Parse(request.body());
  } catch (const EBadRequest& e) {
    Metrics().Event(TEventOutcome::Refused);
    return call.Answer(Json(request, StatusOf(TEventOutcome::Refused), ProblemBody("bad-request", e.what())));
  }
  std::shared_ptr<TSession> session = sessions_.Find(event.session);
  bool remade = false;
  if (!session && !event.resume.empty()) {
    // A draining instance makes no session: the page asks again, and reaches another instance.
    if (draining_) return call.Answer(Json(request, 503, ProblemBody("unavailable", config_.messages.unavailable)));
    session = Remake(event, call.client);
    remade = session != nullptr;
  }
  if (!session) {
    Metrics().Event(TEventOutcome::SessionEnded);
    return call.Answer(Json(request, StatusOf(TEventOutcome::SessionEnded), ProblemBody("session-ended")));
  }
  event.device = CookieValue(request, kDeviceCookie);
  // The request (a frame, maybe) is dropped here; only its header facts travel on.
  Request head{request.method(), request.target(), request.version()};
  head.keep_alive(request.keep_alive());
  request = {};
  ++inFlight_;
  auto done = [this, head = std::move(head), client = remade ? std::optional<TClient>(call.client) : std::nullopt,
               secure = call.client.secure, reply = std::exchange(call.reply, nullptr)](TAnswer answer) {
    Response response = Json(head, StatusOf(answer.outcome), std::move(answer.body));
    // The proxy sends the session's next events here, where it now lives.
    if (client) SetInstanceCookie(response, *client);
    // Inserted, not set: the instance's cookie stays.
    if (!answer.device.empty()) response.insert(http::field::set_cookie, DeviceCookie(answer.device, secure));
    reply(std::move(response));
    --inFlight_;
  };
  runner_.Submit(session, {std::move(event), endpoint, std::move(done), TSession::Clock::now()});
}

std::shared_ptr<TSession> TRequestHandler::Remake(const TEventRequest& event, const TClient& client) {
  std::optional<TPageSeal::TOpened> opened = pageSeal_.Open(event.resume);
  // Changed, of another key, expired, of another session, or of one whose window closed.
  bool usable = opened && opened->session == event.session && !ended_.Contains(event.session, TSession::Clock::now());
  const ui::TUnimForm* pristine = sessions_.Pristine();
  if (usable && pristine) {
    try {
      // A state of another build's form (a rolling upgrade) is refused here, before any session.
      pristine->CheckState(opened->state);
    } catch (const ui::EInvalidState&) {
      usable = false;
    }
  }
  TNewSession remade;
  if (usable) remade = sessions_.Remake(event.session, client.address, std::move(opened->state));
  if (remade.session) return remade.session;
  Metrics().resumesRefused++;
  // Made meanwhile by the page's own retry: the event joins that session.
  return remade.admission == TAdmission::Ended ? sessions_.Find(event.session) : nullptr;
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
  // A script or an event's JSON is never shown as a page, so it has no links to leak a
  // referrer from and nothing to frame: these two go only on what a browser may show.
  if (MayBeShown(response[http::field::content_type])) {
    response.set("Referrer-Policy", "no-referrer");
    // For browsers that predate the policy's frame-ancestors: nothing of ours is framed.
    response.set("X-Frame-Options", "DENY");
  }
  response.keep_alive(keepAlive && !closing_);
  response.prepare_payload();
  // A HEAD answer says how long the body would be and sends none.
  if (head) response.body().clear();
  return response;
}

}  // namespace web
