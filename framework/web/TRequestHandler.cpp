/*
 * Answers the server's HTTP requests: the root page, the session page, embedded client files,
 * files of a temp folder, and the posts that carry events and camera notices or report a closed
 * page. Handle splits the target into path and query and gives event and camera posts to Event,
 * whose answer may come later through the reply callback; the rest goes through Route and is
 * answered before Handle returns. Responses pass through Finish, which sets the shared headers and
 * the payload length. Sessions live in the shared session list and are looked up there by the id a
 * post carries.
 */
#include "TRequestHandler.h"

#include <boost/json.hpp>
#include <exception>
#include <memory>

#include "TClientAssets.h"
#include "TEventRequest.h"
#include "TLog.h"
#include "TMetrics.h"
#include "TGzip.h"
#include "TPageShell.h"

namespace web {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// An event, a close notice: small JSON documents.
constexpr std::size_t kBodyLimit = 64 * 1024;
// A camera notice may carry a frame as a data URL: several megabytes from a phone.
constexpr std::size_t kCameraBodyLimit = 16 * 1024 * 1024;
// Embedded files under a versioned path never change: a year, as good as forever.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Inline styles are allowed but inline scripts are not, so data for the page's script cannot be
// passed as inline code. The blob and mediastream sources let the page show camera pictures and
// live video.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Walks the comma-separated list item by item. In "br, gzip;q=0.5" the second item loses its
// leading space, its coding is "gzip" and the result is true; "gzip;q=0" alone gives false, as
// does a missing header.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::string_view coding = item.substr(0, item.find(';'));
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    // "q=0.5" also contains "q=0", so the second search keeps a low but positive weight from
    // counting as a refusal.
    bool refused = item.find("q=0") != std::string_view::npos && item.find("q=0.") == std::string_view::npos;
    if ((coding == "gzip" || coding == "*") && !refused) return true;
  }
  return false;
}

bool IsRead(const TRequestHandler::Request& request) {
  return request.method() == http::verb::get || request.method() == http::verb::head;
}

}  // namespace

TRequestHandler::TRequestHandler(const TServerConfig& config, TSessionList& sessions)
    : config_(config), sessions_(sessions), temp_(config.tempFolder) {}

// Takes a target with or without its query: "/m/camera?x=1" gets the camera limit, while
// "/m/cameras" gets the small one.
std::size_t TRequestHandler::BodyLimit(std::string_view target) {
  return target == "/m/camera" || target.starts_with("/m/camera?") ? kCameraBodyLimit : kBodyLimit;
}

void TRequestHandler::Handle(Request request, TClient client, Reply reply) {
  std::string_view target = request.target();
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  // Worked out before the request is moved away: path and query are views into its target and must
  // not be used after that.
  bool camera = path == "/m/camera";
  if ((path == "/m/event" || camera) && request.method() == http::verb::post) {
    if (request.body().size() > BodyLimit(path)) return reply(TooLarge(request.version()));
    return Event(std::move(request), client, std::move(reply), camera);
  }
  Response response;
  // An exception while an answer is built becomes a logged 500, so the client still gets a reply,
  // with the general message and not the exception's text.
  try {
    response = Route(request, client, path, query);
  } catch (const std::exception& e) {
    TLog::Error(std::string("request for ") + std::string(path) + " failed: " + e.what());
    response = Text(request, 500, config_.messages.unavailable);
  }
  reply(std::move(response));
}

// The order of the checks matters. Handle has already taken the event and camera posts and the
// first line here takes the close post, so a request that still names one of these three paths has
// the wrong method and gets 405.
TRequestHandler::Response TRequestHandler::Route(const Request& request, const TClient& client,
                                                 std::string_view path, std::string_view query) {
  bool post = request.method() == http::verb::post;
  if (path == "/m/close" && post) return CloseNotice(request);
  if (path == "/m/event" || path == "/m/camera" || path == "/m/close") {
    Response refused = Text(request, 405, "Method Not Allowed");
    refused.set(http::field::allow, "POST");
    return refused;
  }
  // Only a known path gets 405 for a wrong method; an unknown one falls through to 404 whatever
  // the method.
  bool known = path == "/" || path == "/m" || path.starts_with("/client/") || path.starts_with("/temp/");
  if (known && !IsRead(request)) {
    Response refused = Text(request, 405, "Method Not Allowed");
    refused.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  if (path == "/") return RootPage(request, query);
  if (path == "/m") return SessionPage(request, client);
  // 8 is the length of "/client/", and 6 below that of "/temp/"; "/client/app.js" passes on
  // "app.js".
  if (path.starts_with("/client/")) return Asset(request, path.substr(8));
  if (path.starts_with("/temp/")) return TempFile(request, path.substr(6));
  return Text(request, 404, "Not Found");
}

TRequestHandler::Response TRequestHandler::RootPage(const Request& request, std::string_view query) const {
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  // What is not listed falls back to default-src 'none', so the page runs just the script that
  // RootScriptSource allows and loads no images, styles or fonts.
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src " + TPageShell::RootScriptSource() +
                   "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.body() = TPageShell::RootPage(config_.title, query);
  return Finish(std::move(response), request.version(), request.keep_alive(),
                request.method() == http::verb::head);
}

// A GET asks the session list for a session and writes its id into the page's boot data, next to
// the page description, the messages and the paths to post to. The page belongs to that one
// session, so no-store keeps caches from handing it out again.
TRequestHandler::Response TRequestHandler::SessionPage(const Request& request, const TClient& client) {
  bool head = request.method() == http::verb::head;
  // An image, a script or a frame asking for the page is no page load: it gets no session.
  std::string_view dest = request["Sec-Fetch-Dest"];
  // A missing header passes, as not every client sends it. "document" is a page load in a tab,
  // "empty" a request made by fetch.
  if (!dest.empty() && dest != "document" && dest != "empty") {
    Metrics().Refused(TPageRefusal::NotAPage);
    return Text(request, 403, "Forbidden");
  }
  // HEAD learns the page's length from a stand-in id of the same length: no session for it.
  std::string id(32, '0');
  if (!head) {
    // Create returns null when it grants no session and gives the reason through refusal. The
    // reason is counted in the metrics; the client sees only a 503 with the general message.
    TPageRefusal refusal{};
    std::shared_ptr<TSession> session = sessions_.Create(client, refusal);
    if (!session) {
      Metrics().Refused(refusal);
      return Text(request, 503, config_.messages.unavailable);
    }
    id = session->Id();
  }
  json::object boot{
      {"session", id},
      {"page", sessions_.Page()},
      {"messages", {{"unavailable", config_.messages.unavailable},
                    {"connectionError", config_.messages.connectionError},
                    {"retrying", config_.messages.retrying}}},
      {"endpoints", {{"event", "/m/event"}, {"camera", "/m/camera"}, {"close", "/m/close"}}},
  };
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", kPagePolicy);
  // An empty list denies a feature to every origin, this page's own included.
  response.set("Permissions-Policy", "camera=(self), microphone=(), geolocation=()");
  response.set(http::field::vary, "Accept-Encoding");
  // The page echoes nothing from the request, so compressing it beside the session id leaks nothing.
  std::string page = TPageShell::SessionPage(config_.title, boot);
  if (AcceptsGzip(request[http::field::accept_encoding])) {
    response.set(http::field::content_encoding, "gzip");
    page = TGzip::Compress(page);
  }
  response.body() = std::move(page);
  return Finish(std::move(response), request.version(), request.keep_alive(), head);
}

TRequestHandler::Response TRequestHandler::Asset(const Request& request, std::string_view path) const {
  // "<hash>/<name>" is the versioned form the page uses; a bare name is for anyone else.
  std::size_t slash = path.find('/');
  // "ab12/app.js" gives version "ab12" and name "app.js"; plain "app.js" gives an empty version.
  std::string_view version = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // page.html is answered with 404 like an unknown name, even if it is among the embedded files.
  const client::TAsset* asset = name == "page.html" ? nullptr : client::TClientAssets::Find(name);
  if (!asset) return Text(request, 404, "Not Found");
  bool gzip = AcceptsGzip(request[http::field::accept_encoding]);
  // The gzip and plain forms are different bytes and need different tags: hash ab12 gives "ab12"
  // or "ab12-gz", quotes included.
  std::string etag = "\"" + std::string(asset->hash) + (gzip ? "-gz\"" : "\"");
  // Only the current build's hash earns the year of caching. With an old or missing one the file
  // is still served, but the browser must ask again before it reuses its copy.
  bool current = version == client::TClientAssets::BuildHash();
  // The header may list several tags, so ours is searched for inside it. The quotes are part of
  // the search, which keeps "ab12" from matching "ab12-gz".
  bool fresh = request[http::field::if_none_match].find(etag) != std::string_view::npos;
  Response response{fresh ? http::status::not_modified : http::status::ok, request.version()};
  response.set(http::field::etag, etag);
  response.set(http::field::vary, "Accept-Encoding");
  response.set(http::field::cache_control, current ? kImmutable : std::string_view("no-cache"));
  // A 304 has no body; the tag and caching headers set above go out with both answers.
  if (!fresh) {
    response.set(http::field::content_type, asset->contentType);
    if (gzip) response.set(http::field::content_encoding, "gzip");
    response.body() = std::string(gzip ? asset->gzip : asset->bytes);
  }
  return Finish(std::move(response), request.version(), request.keep_alive(),
                request.method() == http::verb::head);
}

TRequestHandler::Response TRequestHandler::TempFile(const Request& request, std::string_view name) const {
  TTempFolder::TResult file = temp_.Read(name);
  if (file.status == 400) return Text(request, 400, "Bad Request");
  // Whatever else Read reports short of success looks the same to the client: not found.
  if (file.status != 200) return Text(request, 404, "Not Found");
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, file.contentType);
  response.set(http::field::cache_control, "no-cache");
  // Whatever lands in the folder is shown, never run as part of the application.
  response.set("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'");
  response.body() = std::move(file.bytes);
  return Finish(std::move(response), request.version(), request.keep_alive(),
                request.method() == http::verb::head);
}

// Answers 400 for a body that does not parse, 404 for a session that is not found and otherwise
// 204 without a body. Other exceptions travel up through Route to Handle, which answers 500.
TRequestHandler::Response TRequestHandler::CloseNotice(const Request& request) {
  TCloseRequest notice;
  try {
    notice = TCloseRequest::Parse(request.body());
  } catch (const EBadRequest& e) {
    return Json(request, 400, ProblemBody("bad-request", e.what()));
  }
  std::shared_ptr<TSession> session = sessions_.Find(notice.session);
  if (!session) return Json(request, 404, ProblemBody("session-ended"));
  sessions_.NoticeClose(session, TSession::Clock::now());
  Response response{http::status::no_content, request.version()};
  return Finish(std::move(response), request.version(), request.keep_alive(), false);
}

// A bad body or an unknown session is counted and answered at once. Otherwise reply moves into the
// callback given to Submit, and the answer goes out when that callback is run.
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
  // Json needs only the version and keep-alive from the request. The constructor does not set
  // keep-alive, so it is copied here, before request is emptied.
  head.keep_alive(request.keep_alive());
  request = {};
  // The callback holds this, so the handler must outlive the events it has submitted.
  sessions_.Submit(session, std::move(event), camera,
                   [this, head = std::move(head), reply = std::move(reply)](TAnswer answer) {
                     reply(Json(head, answer.status, std::move(answer.body)));
                   });
}

// Passes false for head, so the body is kept: the callers answer POST requests.
TRequestHandler::Response TRequestHandler::Json(const Request& request, unsigned status, std::string body) const {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return Finish(std::move(response), request.version(), request.keep_alive(), false);
}

// Serves HEAD as well: Finish counts the text and its line break in the length, then drops them.
TRequestHandler::Response TRequestHandler::Text(const Request& request, unsigned status, std::string_view text) const {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::string(text) + "\n";
  return Finish(std::move(response), request.version(), request.keep_alive(),
                request.method() == http::verb::head);
}

// Needs only the HTTP version: a bare POST request stands in for the real one. Keep-alive is
// turned off after Json, because Finish has set it from that request.
TRequestHandler::Response TRequestHandler::TooLarge(unsigned version) const {
  Request request{http::verb::post, "/", version};
  Response response = Json(request, 413, ProblemBody("too-large"));
  response.keep_alive(false);
  return response;
}

// After input that does not parse there is no telling where the next request starts, so the
// connection is not kept open. The request made here is a GET, so Finish leaves the body in.
TRequestHandler::Response TRequestHandler::Malformed(unsigned version) const {
  Request request{http::verb::get, "/", version};
  Response response = Text(request, 400, "Bad Request");
  response.keep_alive(false);
  return response;
}

TRequestHandler::Response TRequestHandler::Finish(Response response, unsigned version, bool keepAlive,
                                                  bool head) const {
  // Must come before keep_alive, whose Connection header depends on the version: HTTP/1.1 stays
  // open by default, 1.0 does not.
  response.version(version);
  response.set(http::field::server, config_.title);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(keepAlive);
  // Sets Content-Length from the body, so it must run after the body is filled and before a HEAD
  // answer's body is cleared; the other way round, HEAD would report 0.
  response.prepare_payload();
  // A HEAD answer says how long the body would be and sends none.
  if (head) response.body().clear();
  return response;
}

}  // namespace web
