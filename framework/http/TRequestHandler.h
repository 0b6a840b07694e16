#pragma once
// Routes one request to its answer, by the route table. Pages and embedded files are answered
// at once; events go to the event runner, which answers them in their session's turn; temp
// files are opened and read on a file pool and answered from there. No socket here: tests
// hand in requests and read the responses.
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/TBodyBudget.h"
#include "net/THttpHandler.h"
#include "http/TRoute.h"
#include "http/THttpSettings.h"
#include "http/TSessionPage.h"
#include "sessions/TEndedSessions.h"
#include "sessions/TEventRunner.h"
#include "sessions/TPageSeal.h"
#include "sessions/TSessionList.h"
#include "http/TTempFolder.h"
#include "net/TTrustedProxies.h"

namespace web {

class TConnectionTable;

// One request on its way through its route's handler.
struct TCall {
  THttpHandler::Request request;
  TClient client;
  std::string rest;   // the path after a folder route's own path
  std::string query;  // after the '?', or ""
  THttpHandler::Reply reply;

  // Sends the answer; a call is answered once.
  void Answer(THttpHandler::Answer answer) { std::exchange(reply, nullptr)(std::move(answer)); }
};

class TRequestHandler : public THttpHandler {
 public:
  TRequestHandler(const THttpSettings& config, TSessionList& sessions, TEventRunner& runner);
  ~TRequestHandler();

  // client: the peer as the connection saw it; forwarding headers are weighed here.
  void Handle(Request request, TClient client, Reply reply) override;

  // The largest body the target's route may carry: a camera frame is far larger than an event.
  std::size_t BodyLimit(std::string_view target) const override;
  std::size_t LargestBody() const override { return TRoute::LargestBody(); }
  // A large body waits for room in the memory all bodies being read share; none is refused
  // for its route or session here, as neither is known before the body is read.
  Admission AdmitBody(const Request::header_type& header, std::size_t bytes) override;
  // The answer for a body over the limit (the connection closes after it).
  Response TooLarge(unsigned version) const override;
  // The answer for a request that could not be parsed.
  Response Malformed(unsigned version) const override;

  // Readiness: serving once the ports listen, until a drain or a stop begins.
  void SetListening(bool listening) { listening_ = listening; }
  // From now on new pages are refused and readiness fails; live sessions go on.
  void Drain() { draining_ = true; }
  bool Draining() const { return draining_; }
  // From now on every answer closes its connection: a proxy then opens new ones, which find
  // this instance gone and go to another.
  void CloseConnections() { closing_ = true; }
  // Events taken and not yet answered: a drain waits for them before it stops.
  unsigned EventsInFlight() const { return inFlight_.load(); }
  // The open connections, for the metrics route; none in tests.
  void WatchConnections(const TConnectionTable* connections) { connections_ = connections; }
  // Waits for file reads still running; before the network threads' context goes.
  void StopFiles();
  const TTrustedProxies& Proxies() const { return proxies_; }

 private:
  // The route handlers, one per row of the route table.
  friend struct TRoute;
  void RootPage(TCall& call);
  void SessionPage(TCall& call);
  void Event(TCall& call);
  void CameraEvent(TCall& call);
  void CloseNotice(TCall& call);
  void Asset(TCall& call);
  // An embedded file a browser asks the site's root for by name (/favicon.ico), unversioned.
  void RootFile(TCall& call);
  void TempFile(TCall& call);
  void Health(TCall& call);
  void Ready(TCall& call);
  void MetricsPage(TCall& call);

  void SessionEvent(TCall& call, ui::TEndpoint endpoint);
  // The session made again from the event's sealed state, or null with the refusal counted.
  std::shared_ptr<TSession> Remake(const TEventRequest& event, const TClient& client);
  Answer OpenTempFile(const Request& request, std::string_view name);
  Response NewSession(const Request& request, const TClient& client);
  // Every new session's page is alike but for its id: rendered and compressed once, here.
  static TSessionPage MakePage(const THttpSettings& config, const TSessionList& sessions);
  // The path inside the base path, or false when the target lies outside it.
  bool InsideBase(std::string_view& path) const;
  bool Reachable(const TRoute& route, const TClient& client) const;
  void SetInstanceCookie(Response& response, const TClient& client) const;
  // The cookie that hands a browser its device proof after a login, for the event routes only.
  std::string DeviceCookie(std::string_view proof, bool secure) const;

  Response Json(const Request& request, unsigned status, std::string body) const;
  Response Text(const Request& request, unsigned status, std::string_view text) const;
  Response Finish(Response response, unsigned version, bool keepAlive, bool head) const;

  const THttpSettings& config_;
  TSessionList& sessions_;
  TEventRunner& runner_;
  TTempFolder temp_;
  TTrustedProxies proxies_;
  // Opening and reading temp files: disk waits stay off the network threads and off the
  // workers that run events.
  boost::asio::thread_pool files_;
  std::atomic<bool> listening_ = false;
  std::atomic<bool> draining_ = false;
  std::atomic<unsigned> inFlight_ = 0;
  std::atomic<bool> closing_ = false;
  // Opens the sealed states pages send back; the ids of sessions ended on purpose, whose
  // states must not make them again.
  const TPageSeal pageSeal_;
  TEndedSessions ended_;
  const TConnectionTable* connections_ = nullptr;
  const TSessionPage page_;
  TBodyBudget bodies_;
};

}  // namespace web
