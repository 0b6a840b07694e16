// The request handler without a socket: routes, headers, the event protocol on a session.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ProbeForm.h"
#include "client/TClientAssets.h"
#include "sessions/TLoginThrottle.h"
#include "http/TPageShell.h"
#include "http/TRequestHandler.h"
#include "sessions/TSessionList.h"
#include "sessions/TUniGUIMainModule.h"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using web::TRequestHandler;
using namespace std::chrono_literals;

class RequestHandlerTest : public ::testing::Test {
 protected:
  // The counter is a static shared by the tests of one process, so it starts each test at zero.
  // The count of live forms is not reset; tests compare it with a value they took before.
  RequestHandlerTest() { TProbeForm::clicks = 0; }
  ~RequestHandlerTest() override {
    // The order matters. Ending the sessions hands their forms on to be closed, then both joins
    // wait until no handler and no form destructor is running. The gates may be emptied only after
    // that, because those threads read the same static futures without a lock. A promise local to
    // a test is gone by now, which makes its future ready, so a test that stopped early does not
    // leave the joins stuck behind its gate.
    sessions.EndAll();
    database.join();
    sessions.Closer().Join();
    TProbeForm::databaseGate = {};
    TProbeForm::closeGate = {};
    std::filesystem::remove_all(temp);
  }

  // The answer to come; a test that must not hang waits on it with a bound. A streamed
  // file's chunks make up its body, as a browser gets it.
  std::future<TRequestHandler::Response> SendAsync(TRequestHandler::Request request) {
    return SendAsync(handler, std::move(request), web::TClient{address, false});
  }
  static std::future<TRequestHandler::Response> SendAsync(TRequestHandler& to, TRequestHandler::Request request,
                                                          web::TClient client) {
    auto answer = std::make_shared<std::promise<TRequestHandler::Response>>();
    auto future = answer->get_future();
    to.Handle(std::move(request), std::move(client), [answer](TRequestHandler::Answer a) {
      if (a.file) a.response.body() = Drain(*a.file);
      if (!a.lasting.empty()) a.response.body() = std::string(a.lasting);
      answer->set_value(std::move(a.response));
    });
    return future;
  }
  TRequestHandler::Response Send(TRequestHandler::Request request) { return SendAsync(std::move(request)).get(); }
  TRequestHandler::Response Send(TRequestHandler::Request request, web::TClient client) {
    return SendAsync(handler, std::move(request), std::move(client)).get();
  }
  static TRequestHandler::Response Send(TRequestHandler& to, TRequestHandler::Request request, web::TClient client) {
    return SendAsync(to, std::move(request), std::move(client)).get();
  }
  static std::string Drain(web::TFileStream& file) {
    std::string body;
    boost::asio::thread_pool back{1};
    while (file.Left() > 0) {
      std::promise<bool> read;
      file.ReadNext(back.get_executor(), [&](bool ok, std::string_view chunk) {
        body.append(chunk);
        read.set_value(ok);
      });
      if (!read.get_future().get()) break;
    }
    return body;
  }
  std::future<TRequestHandler::Response> PostAsync(std::string target, std::string body) {
    TRequestHandler::Request request{http::verb::post, target, 11};
    request.body() = std::move(body);
    request.prepare_payload();
    return SendAsync(std::move(request));
  }
  TRequestHandler::Response Get(std::string target, std::string acceptEncoding = "") {
    TRequestHandler::Request request{http::verb::get, target, 11};
    if (!acceptEncoding.empty()) request.set(http::field::accept_encoding, acceptEncoding);
    return Send(std::move(request));
  }
  TRequestHandler::Response Post(std::string target, std::string body) {
    TRequestHandler::Request request{http::verb::post, target, 11};
    request.body() = std::move(body);
    request.prepare_payload();
    return Send(std::move(request));
  }
  std::string NewSession() {
    auto page = Get("/m");
    EXPECT_EQ(page.result_int(), 200u);
    return SessionOf(page.body());
  }
  static std::string SessionOf(const std::string& page) {
    std::size_t at = page.find("\"session\":\"");
    EXPECT_NE(at, std::string::npos);
    return page.substr(at + 11, page.find('"', at + 11) - at - 11);
  }
  // A page with its first event taken: a live session, anonymous.
  std::string LiveSession() {
    std::string id = NewSession();
    EXPECT_EQ(Post("/m/event", EventBody(id, 1, "Count")).result_int(), 200u);
    return id;
  }
  // A live session someone logged in to: it holds its place at the caps.
  std::string LoggedInSession() {
    std::string id = LiveSession();
    auto login = Post("/m/event", EventBody(id, 2, "Login", "click", {{"Field", "right"}}));
    EXPECT_NE(login.body().find("welcome probe"), std::string::npos) << login.body();
    return id;
  }
  static std::string EventBody(const std::string& id, std::int64_t seq, std::string control,
                               std::string event = "click", json::object texts = {}) {
    return json::serialize(json::object{
        {"session", id}, {"seq", seq}, {"control", control}, {"event", event}, {"texts", texts}});
  }

  // Static, because it runs while the fixture's members are still being initialised and may not
  // touch them. It also creates the temp folder before anything is built on the settings.
  static web::THttpSettings Config(const std::filesystem::path& temp) {
    std::filesystem::create_directories(temp);
    web::THttpSettings config;
    config.tempFolder = temp;
    config.title = "New Application";
    config.messages = {"Server unavailable, please try later", "Connection Error", "Retrying..."};
    // Small limits let a test reach them with a handful of pages. The two are separate pools:
    // three sessions that have had an event accepted, and four pages that have not.
    config.timings.maxSessions = 3;
    config.timings.maxUnproven = 4;
    // Two workers match the two threads of the fixture's pool. With a queue of 0 nothing lines up
    // behind them, so a third database event at the same moment is declined rather than delayed.
    config.databaseWorkers = 2;
    config.databaseQueue = 0;
    config.createMainModule = [] { return std::make_unique<web::TUniGUIMainModule>(); };
    config.createForm = [] { return std::make_unique<TProbeForm>(); };
    return config;
  }

  // The random part keeps test processes that run side by side out of each other's folder, which
  // matters because the destructor removes the whole tree.
  std::filesystem::path temp = std::filesystem::temp_directory_path() /
                               ("web-handler-" + std::to_string(std::random_device{}()));
  std::string address = "192.0.2.1";
  boost::asio::thread_pool database{2};
  // The order of these members is part of the design. Each is built from those above it and
  // destroyed before them, so the handler goes first and the settings outlast the session list,
  // the runner and the handler. Moving config below sessions would hand out settings that are not
  // yet constructed.
  web::THttpSettings config = Config(temp);
  web::TSessionList sessions{config};
  web::TEventRunner runner{config, sessions, database};
  TRequestHandler handler{config, sessions, runner};
};

TEST_F(RequestHandlerTest, EveryRouteAnswersByTheTableAndEveryAnswerCarriesTheCommonHeaders) {
  // Without this /readyz would answer 503, and its row in the table expects 200.
  handler.SetListening(true);
  // A known path with the wrong method is 405 and names the methods it takes; a path that matches
  // no route, or names no file, is 404. An empty allow checks that the header is absent, since
  // Beast reads a missing field as an empty string. The page template page.html is among the
  // client assets, yet asking for it by name is 404.
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string allow;
  } cases[] = {
      {http::verb::get, "/", 200, ""},
      {http::verb::get, "/m", 200, ""},
      {http::verb::head, "/m", 200, ""},
      {http::verb::get, "/healthz", 200, ""},
      {http::verb::get, "/readyz", 200, ""},
      {http::verb::get, "/metrics", 200, ""},
      {http::verb::head, "/healthz", 200, ""},
      {http::verb::post, "/", 405, "GET, HEAD"},
      {http::verb::put, "/m", 405, "GET, HEAD"},
      {http::verb::delete_, "/client/x.js", 405, "GET, HEAD"},
      {http::verb::post, "/temp/photo.jpg", 405, "GET, HEAD"},
      {http::verb::post, "/healthz", 405, "GET, HEAD"},
      {http::verb::post, "/metrics", 405, "GET, HEAD"},
      {http::verb::get, "/m/event", 405, "POST"},
      {http::verb::head, "/m/camera", 405, "POST"},
      {http::verb::get, "/m/close", 405, "POST"},
      {http::verb::get, "/nowhere", 404, ""},
      {http::verb::get, "/m/", 404, ""},
      {http::verb::get, "/healthz/x", 404, ""},
      {http::verb::get, "/client", 404, ""},
      {http::verb::get, "/client/page.html", 404, ""},
      {http::verb::get, "/client/none.js", 404, ""},
      {http::verb::get, "/temp/", 404, ""},
  };
  for (const auto& c : cases) {
    auto response = Send(TRequestHandler::Request{c.method, c.target, 11});
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    EXPECT_EQ(response[http::field::allow], c.allow) << c.target;
    EXPECT_EQ(response[http::field::server], "New Application") << c.target;
    EXPECT_EQ(response["X-Frame-Options"], "DENY") << c.target;
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff") << c.target;
  }
}

TEST_F(RequestHandlerTest, OnlyAnswersABrowserMayShowCarryTheReferrerAndFramingHeaders) {
  const std::string script = "/client/" + std::string(client::TClientAssets::BuildHash()) + "/app.js";
  struct Case {
    std::string what;
    TRequestHandler::Response response;
    bool shown;
  } cases[] = {
      {"the page", Get("/m", "br"), true},
      {"a 404", Get("/nowhere"), true},
      {"the script", Get(script, "br"), false},
      {"an event's answer", Post("/m/event", EventBody(NewSession(), 1, "Count")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response["X-Content-Type-Options"], "nosniff") << c.what;
    EXPECT_EQ(c.response["X-Frame-Options"], c.shown ? "DENY" : "") << c.what;
    EXPECT_EQ(c.response["Referrer-Policy"], c.shown ? "no-referrer" : "") << c.what;
  }
}

TEST_F(RequestHandlerTest, BodyLimitsComeFromTheRouteOfTheTarget) {
  // The limit is looked up by path alone, so a query does not change it. A path below a route,
  // like /m/camera/x, is not that route and gets the ordinary 64 KiB.
  EXPECT_EQ(handler.BodyLimit("/m/camera"), 16u * 1024 * 1024);
  EXPECT_EQ(handler.BodyLimit("/m/camera?x=1"), 16u * 1024 * 1024);
  EXPECT_EQ(handler.BodyLimit("/m/event"), 64u * 1024);
  EXPECT_EQ(handler.BodyLimit("/m/camera/x"), 64u * 1024);
  EXPECT_EQ(web::TRoute::LargestBody(), 16u * 1024 * 1024);
  // Past its route's limit a body is refused before it reaches a session.
  EXPECT_EQ(Post("/m/close", std::string(64 * 1024 + 1, ' ')).result_int(), 413u);
}

TEST_F(RequestHandlerTest, LargeBodiesShareABoundedRoomAndAnEventsBodyNeverWaitsForIt) {
  TRequestHandler::Request::header_type header;
  header.method(http::verb::post);
  header.target("/m/camera");
  header.version(11);
  constexpr std::size_t kFrame = 16 * 1024 * 1024;
  // The metrics belong to the process and other tests add to them, so only the difference from
  // this value means anything.
  const std::uint64_t refusedBefore = web::Metrics().bodiesRefused;
  // Each share stands for room taken from the budget and gives it back when it is destroyed.
  // Keeping the shares here plays the part of four uploads still being read.
  std::vector<web::TBodyBudget::TShare> reading;
  // Room for four 16 MiB bodies at once.
  for (int i = 0; i < 4; ++i) {
    auto admitted = handler.AdmitBody(header, kFrame);
    ASSERT_FALSE(admitted.refusal) << i;
    reading.push_back(std::move(admitted.share));
  }
  auto full = handler.AdmitBody(header, kFrame);
  ASSERT_TRUE(full.refusal);
  EXPECT_EQ(full.refusal->result_int(), 503u);
  // The refusal comes before the body is read, so the connection has to close. On a kept
  // connection the unread bytes would be taken for the next request.
  EXPECT_FALSE(full.refusal->keep_alive());
  EXPECT_EQ(json::parse(full.refusal->body()).at("error"), "busy");
  EXPECT_EQ(web::Metrics().bodiesRefused, refusedBefore + 1);
  // The header still names the camera route, so it is the size of 64 KiB and not the target that
  // lets this body in while the room for large ones is full.
  EXPECT_FALSE(handler.AdmitBody(header, 64 * 1024).refusal) << "an event's body waited for the frames";
  // A body handed over gives its room back.
  reading.pop_back();
  // Destroying one share freed 16 MiB, which is exactly enough for one more frame.
  EXPECT_FALSE(handler.AdmitBody(header, kFrame).refusal);
}

TEST_F(RequestHandlerTest, RootSendsTheBrowserOnToMWithTheSameQuery) {
  auto response = Get("/?job=5&who=<ann>");
  EXPECT_NE(response.body().find("location.replace(\"/m\" + location.search)"), std::string::npos);
  // The plain link keeps the query, escaped so that it cannot become markup.
  EXPECT_NE(response.body().find("href=\"/m?job=5&amp;who=&lt;ann&gt;\""), std::string::npos);
  // The script reads the query from the browser's own location, so the link is the place where the
  // server itself writes the query into the page.
  EXPECT_EQ(response.body().find("<ann>"), std::string::npos);
}

TEST_F(RequestHandlerTest, HeadAnswersTheLengthWithoutABody) {
  auto response = Send(TRequestHandler::Request{http::verb::head, "/", 11});
  EXPECT_TRUE(response.body().empty());
  // The length has to be that of the body a GET would have brought, hence more than zero although
  // nothing was sent.
  EXPECT_GT(std::stoul(std::string(response[http::field::content_length])), 0u);
}

TEST_F(RequestHandlerTest, BrowserFilesAreCachedByVersionAndCompressedAsAccepted) {
  const client::TAsset* asset = client::TClientAssets::Find("app.js");
  ASSERT_NE(asset, nullptr);
  std::string versioned = "/client/" + std::string(client::TClientAssets::BuildHash()) + "/" + std::string(asset->name);

  auto gzipped = Get(versioned, "deflate, gzip;q=0.8");
  EXPECT_EQ(gzipped[http::field::content_encoding], "gzip");
  EXPECT_EQ(gzipped.body(), asset->gzip);
  EXPECT_NE(gzipped[http::field::cache_control].find("immutable"), std::string::npos);

  auto brotli = Get(versioned, "gzip, deflate, br");
  EXPECT_EQ(brotli[http::field::content_encoding], "br");
  EXPECT_EQ(brotli.body(), asset->brotli);
  EXPECT_NE(brotli[http::field::etag], gzipped[http::field::etag]);

  auto plain = Get(versioned, "gzip;q=0");
  EXPECT_EQ(plain[http::field::content_encoding], "");
  EXPECT_EQ(plain.body(), asset->bytes);
  EXPECT_EQ(plain[http::field::content_type], asset->contentType);

  auto unversioned = Get("/client/" + std::string(asset->name));
  EXPECT_EQ(unversioned[http::field::cache_control], "no-cache");

  TRequestHandler::Request again{http::verb::get, versioned, 11};
  again.set(http::field::if_none_match, plain[http::field::etag]);
  auto notModified = Send(std::move(again));
  EXPECT_EQ(notModified.result_int(), 304u);
  EXPECT_TRUE(notModified.body().empty());
}

// What a phone reads to put the page on its home screen: linked from the page, served from the
// versioned folder with its type and cached like the script; images go as they are.
TEST_F(RequestHandlerTest, TheManifestAndIconsAreLinkedFromThePageServedByTypeAndCached) {
  std::string folder = "/client/" + std::string(client::TClientAssets::BuildHash()) + "/";
  std::string page = Get("/m").body();
  for (std::string link : {"<link rel=\"manifest\" href=\"" + folder + "manifest.webmanifest\">",
                           "<link rel=\"apple-touch-icon\" href=\"" + folder + "apple-touch-icon.png\">"}) {
    EXPECT_NE(page.find(link), std::string::npos) << link;
  }
  auto manifestAnswer = Get(folder + "manifest.webmanifest", "gzip, br");
  ASSERT_EQ(manifestAnswer.result_int(), 200u);
  EXPECT_EQ(manifestAnswer[http::field::content_type], "application/manifest+json; charset=utf-8");
  EXPECT_EQ(manifestAnswer[http::field::content_encoding], "br");
  EXPECT_NE(manifestAnswer[http::field::cache_control].find("immutable"), std::string::npos);
  json::object manifest = json::parse(client::TClientAssets::Find("manifest.webmanifest")->bytes).as_object();
  EXPECT_EQ(manifest.at("name"), "Job Images");
  EXPECT_EQ(manifest.at("display"), "standalone");

  // Each icon the manifest names, and the touch icon: a PNG of the size it is said to be.
  std::map<std::string, std::string> icons{{"apple-touch-icon.png", "180x180"}};
  std::set<std::string> purposes;
  for (const json::value& icon : manifest.at("icons").as_array()) {
    icons[std::string(icon.at("src").as_string())] = std::string(icon.at("sizes").as_string());
    purposes.insert(std::string(icon.at("purpose").as_string()) + " " + std::string(icon.at("sizes").as_string()));
  }
  EXPECT_EQ(purposes, (std::set<std::string>{"any 192x192", "any 512x512", "maskable 512x512"}));
  for (const auto& [name, sizes] : icons) {
    auto response = Get(folder + name);
    ASSERT_EQ(response.result_int(), 200u) << name;
    EXPECT_EQ(response[http::field::content_type], "image/png") << name;
    EXPECT_NE(response[http::field::cache_control].find("immutable"), std::string::npos) << name;
    const std::string& png = response.body();
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    auto word = [&](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(png[i]);
      return std::to_string(value);
    };
    EXPECT_EQ(word(16) + "x" + word(20), sizes) << name;
    // A compressed copy goes only where it is smaller than the image itself.
    EXPECT_LE(Get(folder + name, "gzip, br").body().size(), png.size()) << name;
  }

  // Asked for at the site's root whatever the page links: the same files, revalidated.
  for (std::string name : {"favicon.ico", "apple-touch-icon.png"}) {
    auto atRoot = Get("/" + name);
    ASSERT_EQ(atRoot.result_int(), 200u) << name;
    EXPECT_EQ(atRoot.body(), client::TClientAssets::Find(name)->bytes) << name;
    EXPECT_EQ(atRoot[http::field::cache_control], "no-cache") << name;
    TRequestHandler::Request again{http::verb::get, "/" + name, 11};
    again.set(http::field::if_none_match, atRoot[http::field::etag]);
    EXPECT_EQ(Send(std::move(again)).result_int(), 304u) << name;
  }
}

TEST_F(RequestHandlerTest, ThePageCarriesTheBootDocumentWithEveryScriptBreakoutEscaped) {
  auto page = Get("/m");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  std::string body = page.body();
  // The marker is 10 characters long, so start is the first character of the JSON and the search
  // for the closing tag begins there.
  std::size_t start = body.find("id=\"boot\">") + 10;
  std::string boot = body.substr(start, body.find("</script>", start) - start);
  json::value parsed = json::parse(boot);
  EXPECT_EQ(parsed.at("page").at("form").at("name"), "ProbeForm");
  EXPECT_EQ(parsed.at("messages").at("unavailable"), "Server unavailable, please try later");
  EXPECT_EQ(parsed.at("messages").at("connectionError"), "Connection Error");
  EXPECT_EQ(parsed.at("messages").at("retrying"), "Retrying...");
  EXPECT_EQ(parsed.at("endpoints").at("camera"), "/m/camera");
  // With no '<' left in it the document cannot close its script element early. It was parsed as
  // JSON just above, so the escaping must be one that JSON itself undoes.
  EXPECT_EQ(boot.find('<'), std::string::npos);
}

TEST_F(RequestHandlerTest, AnEventRunsOnceAndARetryGetsTheSameAnswer) {
  std::string id = NewSession();
  // The text travels with the click and is applied before the handler runs, which is why the echo
  // says \"typed\" and not the field's initial \"start\".
  std::string body = EventBody(id, 1, "Count", "click", {{"Field", "typed"}});
  auto first = Post("/m/event", body);
  ASSERT_EQ(first.result_int(), 200u);
  json::value answer = json::parse(first.body());
  EXPECT_EQ(answer.at("seq"), 1);
  EXPECT_EQ(answer.at("error"), nullptr);
  EXPECT_NE(first.body().find("clicked typed"), std::string::npos);

  // The same number again brings back the stored answer, byte for byte, and the click count stays
  // at 1. A browser that lost an answer may therefore send its event again without doing the work
  // twice.
  auto retry = Post("/m/event", body);
  EXPECT_EQ(retry.result_int(), 200u);
  EXPECT_EQ(retry.body(), first.body());
  EXPECT_EQ(TProbeForm::clicks, 1);

  auto next = Post("/m/event", EventBody(id, 2, "Count"));
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(TProbeForm::clicks, 2);
}

TEST_F(RequestHandlerTest, AnEventOutOfOrderIsRefusedAndChangesNothing) {
  std::string id = NewSession();
  ASSERT_EQ(Post("/m/event", EventBody(id, 1, "Count", "click", {{"Field", "one"}})).result_int(), 200u);
  // After event 1 the session expects 2. Being one ahead is refused like being far ahead, and the
  // answer still names 2 each time, so a refusal does not move the sequence.
  for (std::int64_t seq : {3, 7, 100}) {
    auto refused = Post("/m/event", EventBody(id, seq, "Count", "click", {{"Field", "sneaked"}}));
    EXPECT_EQ(refused.result_int(), 409u) << seq;
    EXPECT_EQ(json::parse(refused.body()), json::parse(R"({"error":"out-of-order","expected":2})"));
  }
  EXPECT_EQ(TProbeForm::clicks, 1);
  // Had a refused event's text been applied, this click would echo it.
  auto next = Post("/m/event", EventBody(id, 2, "Count"));
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(next.body().find("sneaked"), std::string::npos) << next.body();
  EXPECT_EQ(TProbeForm::clicks, 2);
}

TEST_F(RequestHandlerTest, AMalformedEventIs400AndLeavesTheSessionUntouched) {
  std::string id = NewSession();
  // The count is taken after the page was loaded, so it would catch a form made for an event that
  // is then refused.
  const int forms = TProbeForm::live;
  std::string s = "\"session\":\"" + id + "\"";
  // Each body breaks a rule of shape, type, range or name, and the others that are complete use
  // number 1, which must still be free afterwards. The last two put a valid text for Field before
  // an invalid one: the event has to be checked as a whole before any text is applied, or the
  // final click would echo \"x\" instead of \"start\".
  const std::string bodies[] = {
      "not json",
      "[1,2]",
      "{\"seq\":1,\"control\":\"Count\",\"event\":\"click\"}",
      "{" + s + ",\"seq\":\"1\",\"control\":\"Count\",\"event\":\"click\"}",
      "{" + s + ",\"seq\":0,\"control\":\"Count\",\"event\":\"click\"}",
      "{" + s + ",\"seq\":1.5,\"control\":\"Count\",\"event\":\"click\"}",
      "{" + s + ",\"seq\":1,\"event\":\"click\"}",
      "{" + s + ",\"seq\":1,\"control\":\"Count\",\"event\":\"click\",\"texts\":[\"x\"]}",
      "{" + s + ",\"seq\":1,\"control\":\"Count\",\"event\":\"click\",\"texts\":{\"Field\":5}}",
      "{" + s + ",\"seq\":1,\"control\":\"Count\",\"event\":\"click\",\"params\":\"x\"}",
      "{" + s + ",\"seq\":1,\"control\":\"Count\",\"event\":\"click\",\"pages\":{\"Echo\":\"Field\"}}",
      EventBody(id, 1, "Nobody"),
      EventBody(id, 1, "Count", "dblclick"),
      EventBody(id, 1, "Count", "click", {{"Field", "x"}, {"Echo", "a label takes no text"}}),
      EventBody(id, 1, "Count", "click", {{"Field", "x"}, {"Ghost", "no such field"}}),
  };
  for (const auto& body : bodies) {
    auto refused = Post("/m/event", body);
    EXPECT_EQ(refused.result_int(), 400u) << body;
    EXPECT_EQ(json::parse(refused.body()).at("error"), "bad-request") << body;
  }
  EXPECT_EQ(TProbeForm::clicks, 0);
  EXPECT_EQ(TProbeForm::live, forms) << "a refused first event made a form";
  auto first = Post("/m/event", EventBody(id, 1, "Count"));
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_NE(first.body().find("clicked start"), std::string::npos) << first.body();
}

TEST_F(RequestHandlerTest, AHandlerErrorComesBackWithAFullStopAndTheSessionGoesOn) {
  std::string id = NewSession();
  auto failed = Post("/m/event", EventBody(id, 1, "Fail"));
  // An exception in a handler is a result of the event and not a failure of the request, so the
  // status stays 200 and the number is used up. The next event is 2.
  ASSERT_EQ(failed.result_int(), 200u);
  json::value answer = json::parse(failed.body());
  EXPECT_EQ(answer.at("error"), "no good.");
  // What the handler did before it failed stays done and is sent.
  EXPECT_NE(failed.body().find("half done"), std::string::npos);

  // The message already ends in a full stop, so none is added: \"no good\" becomes \"no good.\"
  // while \"ends here.\" stays as it is.
  auto dotted = Post("/m/event", EventBody(id, 2, "FailDot"));
  EXPECT_EQ(json::parse(dotted.body()).at("error"), "ends here.");

  auto after = Post("/m/event", EventBody(id, 3, "Count"));
  EXPECT_EQ(json::parse(after.body()).at("error"), nullptr);
  EXPECT_EQ(TProbeForm::clicks, 1);
}

TEST_F(RequestHandlerTest, TwoSessionsKeepTheirOwnState) {
  std::string a = NewSession();
  std::string b = NewSession();
  EXPECT_NE(a, b);
  // The text is typed in session a alone. If the two shared a form, b's click would echo \"from
  // a\".
  Post("/m/event", EventBody(a, 1, "Count", "click", {{"Field", "from a"}}));
  auto fromB = Post("/m/event", EventBody(b, 1, "Count"));
  EXPECT_NE(fromB.body().find("clicked start"), std::string::npos) << fromB.body();
  // Each session has its own sequence: b's 1 did not move a's on.
  EXPECT_EQ(Post("/m/event", EventBody(a, 2, "Count")).result_int(), 200u);
}

TEST_F(RequestHandlerTest, CameraNoticesAreTakenAndDroppedOnTheCameraEndpointOnly) {
  std::string id = NewSession();
  // Two MiB of content is far above the 64 KiB of the event route and well below the 16 MiB of the
  // camera route, so the same body is taken by one and answered with 413 by the other.
  std::string frame = "data:image/jpeg;base64," + std::string(2 * 1024 * 1024, 'A');
  json::object capture{{"session", id}, {"seq", 1}, {"control", "Camera"}, {"event", "fs_camera_getimage"},
                       {"params", {{"content", frame}}}};
  auto taken = Post("/m/camera", json::serialize(capture));
  EXPECT_EQ(taken.result_int(), 200u);
  EXPECT_EQ(json::parse(taken.body()).at("changes").as_array().size(), 0u);
  EXPECT_EQ(taken.body().find("AAAA"), std::string::npos);

  // The camera route refuses a click and leaves number 2 unused, as the last line shows by sending
  // it again. That line also shows that a small camera notice is welcome on the event route; it is
  // size that keeps frames off it.
  auto click = Post("/m/camera", EventBody(id, 2, "Count"));
  EXPECT_EQ(click.result_int(), 400u);
  auto tooLarge = Post("/m/event", json::serialize(capture));
  EXPECT_EQ(tooLarge.result_int(), 413u);
  EXPECT_EQ(Post("/m/event", EventBody(id, 2, "Camera", "fs_camera_start")).result_int(), 200u);
}

TEST_F(RequestHandlerTest, UnknownAndEndedSessionsAre404AndEndingDestroysTheForm) {
  // The id has the length of a real one, so the answer is about a session that does not exist and
  // not about a badly formed id.
  std::string unknown(32, '0');
  EXPECT_EQ(Post("/m/event", EventBody(unknown, 1, "Count")).result_int(), 404u);
  EXPECT_EQ(Post("/m/close", "{\"session\":\"" + unknown + "\"}").result_int(), 404u);

  int before = TProbeForm::live;
  std::string id = NewSession();
  // A page alone has no form; its first event makes one.
  EXPECT_EQ(TProbeForm::live, before);
  EXPECT_EQ(Post("/m/close", "{\"session\":\"" + id + "\"}").result_int(), 204u);
  // Closing only starts the grace period. An event that was already on its way is still accepted,
  // and it makes the form even though the close came first.
  EXPECT_EQ(Post("/m/event", EventBody(id, 1, "Count")).result_int(), 200u);
  EXPECT_EQ(TProbeForm::live, before + 1);
  // Time is passed in as an argument, so the test jumps past the grace period without sleeping.
  // The accepted event did not cancel the close: the session ends counted from the close itself.
  sessions.EndExpired(web::TSession::Clock::now() + config.timings.closeGrace);
  auto ended = Post("/m/event", EventBody(id, 2, "Count"));
  EXPECT_EQ(ended.result_int(), 404u);
  EXPECT_EQ(json::parse(ended.body()).at("error"), "session-ended");
  // The closer destroys the form on its own threads.
  for (int i = 0; i < 2000 && TProbeForm::live != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(TProbeForm::live, before);
}

TEST_F(RequestHandlerTest, SessionsEndByTheirTimeOuts) {
  enum Sent { Nothing, Accepted, OnlyRefused };
  struct Case {
    // The limits are inclusive: at 30 s an unproven page is gone, at 600 s an idle one is. The
    // ages of 29 s and 599 s leave a second of room for the real time that passes between loading
    // the page and reading the clock.
    const char* name;
    Sent sent;
    std::chrono::milliseconds later;
    bool lives;
  } cases[] = {
      {"fresh page", Nothing, 29s, true},
      {"page without a first event", Nothing, 30s, false},
      {"page whose events were all refused", OnlyRefused, 30s, false},
      {"page that sent an event", Accepted, 599s, true},
      {"idle page", Accepted, 600s, false},
  };
  for (const auto& c : cases) {
    std::string id = NewSession();
    if (c.sent == Accepted) Post("/m/event", EventBody(id, 1, "Count"));
    if (c.sent == OnlyRefused) {
      // Two kinds of refusal, one for the number and one for the control. Neither proves the page,
      // so it keeps the short limit of a page that sent nothing.
      EXPECT_EQ(Post("/m/event", EventBody(id, 4, "Count")).result_int(), 409u);
      EXPECT_EQ(Post("/m/event", EventBody(id, 1, "Nobody")).result_int(), 400u);
    }
    sessions.EndExpired(web::TSession::Clock::now() + c.later);
    EXPECT_EQ(sessions.Find(id) != nullptr, c.lives) << c.name;
    sessions.EndAll();
  }
}

TEST_F(RequestHandlerTest, PagesPastACapFullOfLoggedInSessionsAreRefusedWithTheUnavailableMessage) {
  for (std::size_t i = 0; i < config.timings.maxSessions; ++i) LoggedInSession();
  auto refused = Get("/m");
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_NE(refused.body().find("Server unavailable, please try later"), std::string::npos);
  EXPECT_EQ(sessions.Count(), config.timings.maxSessions);
}

TEST_F(RequestHandlerTest, AClosedWindowLetsGoOfItsDatabaseLinkAtOnceAndIsTheFirstToMakeRoom) {
  // Pages without a first event do not count.
  for (int i = 0; i < 3; ++i) NewSession();
  std::vector<std::string> live;
  for (std::size_t i = 0; i < config.timings.maxSessions; ++i) live.push_back(LoggedInSession());
  EXPECT_EQ(Get("/m").result_int(), 503u);
  int closedBefore = TProbeForm::windowsClosed;
  EXPECT_EQ(Post("/m/close", "{\"session\":\"" + live[0] + "\"}").result_int(), 204u);
  // The closed page lets go of its database link at once, not at the end of its grace.
  for (int i = 0; i < 2000 && TProbeForm::windowsClosed == closedBefore; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(TProbeForm::windowsClosed, closedBefore + 1);
  // Within its grace the closed session still takes events, until a newcomer needs its place.
  EXPECT_EQ(Post("/m/event", EventBody(live[0], 3, "Count")).result_int(), 200u);
  std::string next = NewSession();
  EXPECT_EQ(Post("/m/event", EventBody(next, 1, "Count")).result_int(), 200u);
  EXPECT_EQ(Post("/m/event", EventBody(live[0], 4, "Count")).result_int(), 404u);
  EXPECT_EQ(sessions.Live(), config.timings.maxSessions);
}

TEST_F(RequestHandlerTest, LoggedInSessionsPerAddressAreCappedAndOtherAddressesGoOn) {
  config.timings.maxPerAddress = 2;
  LoggedInSession();
  LoggedInSession();
  EXPECT_EQ(Get("/m").result_int(), 503u);
  address = "198.51.100.9";
  EXPECT_EQ(Post("/m/event", EventBody(NewSession(), 1, "Count")).result_int(), 200u);
}

TEST_F(RequestHandlerTest, EveryRefusalIsCountedUnderTheCapItMet) {
  config.timings.maxPerAddress = 2;
  web::TMetrics& m = web::Metrics();
  auto pages = [&](web::TPageRefusal r) { return m.refusedPages[static_cast<unsigned>(r)].load(); };
  auto atCap = [&] { return m.events[static_cast<unsigned>(web::TEventOutcome::AtCap)].load(); };
  struct Case {
    const char* name;
    web::TPageRefusal reason;
    bool atFirstEvent;  // the pages were all made before the cap was met
  } cases[] = {
      {"per address, at the page", web::TPageRefusal::PerAddress, false},
      {"per address, at the first event", web::TPageRefusal::PerAddress, true},
      {"all sessions, at the page", web::TPageRefusal::Cap, false},
      {"all sessions, at the first event", web::TPageRefusal::Cap, true},
  };
  for (const auto& c : cases) {
    sessions.EndAll();
    std::vector<std::string> from{"192.0.2.1", "192.0.2.1", "192.0.2.1"};
    if (c.reason == web::TPageRefusal::Cap) from = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    auto before = std::make_pair(pages(web::TPageRefusal::PerAddress), pages(web::TPageRefusal::Cap));
    auto eventsBefore = atCap();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < from.size(); ++i) {
      address = from[i];
      if (c.atFirstEvent) ids.push_back(NewSession());
      if (!c.atFirstEvent && i + 1 < from.size()) LoggedInSession();
    }
    if (c.atFirstEvent) {
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        Post("/m/event", EventBody(ids[i], 1, "Count"));
        Post("/m/event", EventBody(ids[i], 2, "Login", "click", {{"Field", "right"}}));
      }
      auto refused = Post("/m/event", EventBody(ids.back(), 1, "Count"));
      EXPECT_EQ(refused.result_int(), 503u) << c.name;
      EXPECT_NE(refused.body().find("Server unavailable, please try later"), std::string::npos) << c.name;
      EXPECT_EQ(atCap(), eventsBefore + 1) << c.name;
    } else {
      EXPECT_EQ(Get("/m").result_int(), 503u) << c.name;
    }
    bool perAddress = c.reason == web::TPageRefusal::PerAddress;
    EXPECT_EQ(pages(web::TPageRefusal::PerAddress), before.first + (perAddress ? 1 : 0)) << c.name;
    EXPECT_EQ(pages(web::TPageRefusal::Cap), before.second + (perAddress ? 0 : 1)) << c.name;
    EXPECT_EQ(sessions.Live(), from.size() - 1) << c.name;
  }
}

TEST_F(RequestHandlerTest, AFloodOfPageLoadsDropsTheOldestUnprovenPagesAndNeverRefusesARealUser) {
  std::string user = LiveSession();
  std::string firstFlooded = NewSession();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Get("/m").result_int(), 200u);
  // Twenty-one pages came in and four are kept, plus the one live session, which the flood cannot
  // push out because it is not in that pool.
  EXPECT_EQ(sessions.Count(), 1 + config.timings.maxUnproven);
  // The oldest unproven page went; the live user and a newcomer go on.
  EXPECT_EQ(Post("/m/event", EventBody(firstFlooded, 1, "Count")).result_int(), 404u);
  EXPECT_EQ(Post("/m/event", EventBody(user, 2, "Count")).result_int(), 200u);
  EXPECT_EQ(Post("/m/event", EventBody(NewSession(), 1, "Count")).result_int(), 200u);
}

TEST_F(RequestHandlerTest, RequestsThatAreNoPageLoadMakeNoSession) {
  struct Case {
    http::verb method;
    const char* dest;  // Sec-Fetch-Dest, or none
    unsigned status;
    bool creates;
  } cases[] = {
      {http::verb::head, nullptr, 200, false},    {http::verb::get, "image", 403, false},
      {http::verb::get, "script", 403, false},    {http::verb::get, "iframe", 403, false},
      {http::verb::get, "document", 200, true},   {http::verb::get, "empty", 200, true},
      {http::verb::get, nullptr, 200, true},
  };
  // Filled by the HEAD case, which therefore has to stay first in the table. The three pages made
  // later compare their size with it, so a HEAD must know the page's length without making a
  // session.
  std::size_t headLength = 0;
  for (const auto& c : cases) {
    std::size_t before = sessions.Count();
    TRequestHandler::Request request{c.method, "/m", 11};
    if (c.dest) request.set("Sec-Fetch-Dest", c.dest);
    auto response = Send(std::move(request));
    const char* name = c.dest ? c.dest : "no Sec-Fetch-Dest";
    EXPECT_EQ(response.result_int(), c.status) << name;
    EXPECT_EQ(sessions.Count(), before + (c.creates ? 1 : 0)) << name;
    if (c.method == http::verb::head) headLength = std::stoul(std::string(response[http::field::content_length]));
    if (c.creates) {
      EXPECT_EQ(response.body().size(), headLength) << "HEAD tells the page's true length";
    }
  }
}

TEST_F(RequestHandlerTest, ARefusedEventDoesNotRenewItsSession) {
  std::string id = LiveSession();
  // Taken after the event was accepted, so the session's own time stamp is at or before it. The
  // pause of 50 ms is longer than the 10 ms added below: if a refusal renewed the session, it
  // would still be alive at that moment.
  auto accepted = web::TSession::Clock::now();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Post("/m/event", EventBody(id, 5, "Count")).result_int(), 409u);
  EXPECT_EQ(Post("/m/event", EventBody(id, 2, "Nobody")).result_int(), 400u);
  // Idle since its accepted event, whatever came after it.
  sessions.EndExpired(accepted + config.timings.idle + 10ms);
  EXPECT_EQ(sessions.Find(id), nullptr);
}

TEST_F(RequestHandlerTest, ASessionEndingSlowlyDelaysNoOtherSessionsEvents) {
  std::promise<void> open;
  TProbeForm::closeGate = open.get_future().share();
  std::string other = LiveSession();
  std::vector<std::string> ending;
  // With the session that goes on these fill the cap of three. Both will block in the form's
  // destructor, as the gate is already set.
  for (int i = 0; i < 2; ++i) ending.push_back(LiveSession());
  for (const auto& id : ending) Post("/m/close", "{\"session\":\"" + id + "\"}");
  sessions.EndExpired(web::TSession::Clock::now() + config.timings.closeGrace);
  // Waits up to 2000 times 5 ms, 10 s, until both ends have reached the closer. Without this the
  // events below could run before anything was blocking and would prove nothing.
  for (int i = 0; i < 2000 && sessions.Closer().Pending() < ending.size(); ++i) std::this_thread::sleep_for(5ms);
  // Two ends, each stuck in its close: events still run.
  for (std::int64_t seq = 2; seq < 6; ++seq) {
    auto answer = PostAsync("/m/event", EventBody(other, seq, "Count"));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "an event waited on another session's end";
    EXPECT_EQ(answer.get().result_int(), 200u);
  }
  EXPECT_EQ(sessions.Closer().Pending(), ending.size());
  // Lets the two destructors go on before the fixture joins the closer; that join would otherwise
  // wait for them.
  open.set_value();
}

TEST_F(RequestHandlerTest, HandlersWaitingOnTheDatabaseStallOnlyTheirSessionsAndPastTheBoundFailAtOnce) {
  std::promise<void> open;
  TProbeForm::databaseGate = open.get_future().share();
  std::vector<std::future<TRequestHandler::Response>> waiting;
  for (unsigned i = 0; i < config.databaseWorkers; ++i) {
    // LiveSession is finished, including its first event, before the waiting event is sent as
    // number 2. Two of these occupy both workers.
    waiting.push_back(PostAsync("/m/event", EventBody(LiveSession(), 2, "Wait")));
  }
  // The waiting events travel on their own: every worker must hold one before the next comes.
  for (int i = 0; i < 1000 && runner.DatabaseWaits() < config.databaseWorkers; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(runner.DatabaseWaits(), config.databaseWorkers);
  // Past the bound a database event is declined at once, its session left in order.
  std::string declined = LiveSession();
  address = "198.51.100.9";
  auto busy = PostAsync("/m/event", EventBody(declined, 2, "Wait"));
  ASSERT_EQ(busy.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(json::parse(busy.get().body()).at("error"), "Server busy, please try again.");
  // Other events, and pages, are answered while the database holds its callers.
  auto fresh = PostAsync("/m/event", EventBody(declined, 3, "Count"));
  ASSERT_EQ(fresh.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fresh.get().result_int(), 200u);
  // A wait of zero only looks at the state. Both must still be pending, or the answers above might
  // have come after the database was free again.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  open.set_value();
  for (auto& w : waiting) EXPECT_NE(w.get().body().find("waited"), std::string::npos);
}

TEST_F(RequestHandlerTest, ASessionsEventsRunOneAtATimeAndInOrderWhenTheyArriveOnManyThreadsAtOnce) {
  // The fixture does not reset this static, so the test that reads it does.
  TProbeForm::overlaps = 0;
  std::string id = LiveSession();
  constexpr std::int64_t kLast = 300;
  std::atomic<std::int64_t> next{2};
  std::mutex answersMutex;
  std::map<std::int64_t, std::string> answers;
  // Each thread stands for a network loop with a connection of its own; all send the next
  // event at once, on and off the database by turns. The first to arrive runs it; the others
  // get its answer again, or are out of order once it has moved on.
  auto sender = [&] {
    // The number is read anew on each turn. It moves on only after an answer for it has arrived,
    // so no thread sends a number before its predecessor has run; a thread can only be late, and
    // then it gets 409 and tries again.
    for (std::int64_t seq; (seq = next.load()) <= kLast;) {
      auto response = Post("/m/event", EventBody(id, seq, seq % 2 ? "StepDb" : "Step"));
      if (response.result_int() != 200) {
        EXPECT_EQ(response.result_int(), 409u) << response.body();
        continue;
      }
      std::lock_guard lock(answersMutex);
      auto [at, first] = answers.emplace(seq, response.body());
      if (!first) EXPECT_EQ(at->second, response.body()) << "a retry of event " << seq << " ran again";
      // Several threads may hold an answer to the same event, but the exchange succeeds for one of
      // them. A plain increment would move the number once for each thread and leave gaps.
      next.compare_exchange_strong(seq, seq + 1);
    }
  };
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) loops.emplace_back(sender);
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(TProbeForm::overlaps, 0);
  // Every event ran once, in the order of its number: its answer names the step it was.
  for (std::int64_t seq = 2; seq <= kLast; ++seq) {
    // Event 1 was the click in LiveSession, so event 2 is step 1 and event 300 is step 299. The
    // quotes are part of the search, so that \"step 1\" does not match \"step 10\".
    EXPECT_NE(answers[seq].find("\"step " + std::to_string(seq - 1) + "\""), std::string::npos) << answers[seq];
  }
}

TEST_F(RequestHandlerTest, AGuesserIsHeldOnATimerWhileOthersAtHisAddressLogInAtOnce) {
  // The test needs seven pages: the guesser, four held ones, the neighbour and the other address.
  // With the fixture's pool of four, held pages could be dropped before their turn.
  config.timings.maxSessions = 10;
  config.timings.maxUnproven = 10;
  auto guess = [&](const std::string& id, std::int64_t seq) {
    // The number goes into the wrong password, so the echoed answer tells which event it belongs
    // to. User is left at the form's \"probe\", which puts the guesses from all the pages on one
    // account.
    return PostAsync("/m/event", EventBody(id, seq, "Login", "click", {{"Field", "wrong" + std::to_string(seq)}}));
  };
  std::string guesser = NewSession();
  // Each answer is awaited before the next guess, so the failures are already counted when the
  // held guesses arrive.
  for (int i = 1; i <= web::TLoginThrottle::kPairFree; ++i) {
    EXPECT_NE(guess(guesser, i).get().body().find("login failed for wrong"), std::string::npos);
  }
  // Guesses at the same account from pages of their own, sent at once: each waits its turn on
  // a timer, 1, 3, 7 and 15 s from now.
  std::vector<std::future<TRequestHandler::Response>> held;
  for (int i = 0; i < 4; ++i) held.push_back(guess(NewSession(), 1));
  // Someone else behind the same address logs in, and a page elsewhere goes on meanwhile.
  std::string neighbour = NewSession();
  // The address is the same but the account is \"ann\", so the guesser's failures do not hold it
  // up. It also needs a database worker: there are two and no queue, so four held guesses that sat
  // on workers would have got this login declined as busy.
  auto login = PostAsync("/m/event", EventBody(neighbour, 1, "Login", "click", {{"User", "ann"}, {"Field", "right"}}));
  ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
  EXPECT_NE(login.get().body().find("welcome ann"), std::string::npos);
  address = "198.51.100.9";
  std::string other = NewSession();
  for (std::int64_t s = 1; s <= 4; ++s) {
    auto answer = PostAsync("/m/event", EventBody(other, s, "Count"));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  }
  // Which page took which turn is the workers' choice: the longest hold is still running.
  auto ready = [](auto& answer) { return answer.wait_for(0s) == std::future_status::ready; };
  auto pending = [&] { return std::count_if(held.begin(), held.end(), [&](auto& f) { return !ready(f); }); };
  EXPECT_GE(pending(), 1);
  // The first turn comes on its timer and the guess is answered; the rest go with their sessions.
  for (int i = 0; i < 2000 && pending() == 4; ++i) std::this_thread::sleep_for(5ms);
  auto answered = std::find_if(held.begin(), held.end(), ready);
  ASSERT_NE(answered, held.end());
  // The held pages are new, so their guess was event 1 and its password \"wrong1\".
  EXPECT_NE(answered->get().body().find("login failed for wrong1"), std::string::npos);
}

}  // namespace

namespace {

// A handler on settings of its own, for what the default settings do not show.
class ConfiguredHandlerTest : public RequestHandlerTest {
 protected:
  // Does for the second set what the base destructor does for the first. It has to happen here
  // because the optionals are destroyed before the base destructor runs, and the shared pool could
  // still be working for their runner. The base joins the pool again later, when it has nothing
  // left to run. A test that never called With skips all this.
  ~ConfiguredHandlerTest() override {
    if (otherSessions) {
      otherSessions->EndAll();
      database.join();
      otherSessions->Closer().Join();
    }
  }
  // Builds a second session list, runner and handler from a copy of the settings. Changes to
  // config after this call do not reach them, while changes to configured do, as the extra metrics
  // of the admin test show. The three are made in the order in which they depend on each other,
  // and the reference returned stays good as long as the fixture.
  TRequestHandler& With(web::TNetworkSettings network, std::string instanceId = "") {
    configured = config;
    configured.network = std::move(network);
    configured.instanceId = std::move(instanceId);
    otherSessions.emplace(configured);
    otherRunner.emplace(configured, *otherSessions, database);
    other.emplace(configured, *otherSessions, *otherRunner);
    return *other;
  }
  // With must have run first, since other is dereferenced without a check. The default client uses
  // plain HTTP on a public port.
  TRequestHandler::Response SendTo(TRequestHandler::Request request, web::TClient client = {"192.0.2.1", false}) {
    return Send(*other, std::move(request), std::move(client));
  }
  // Kept in the order of dependence like the base's members, so the handler is destroyed first and
  // the settings last.
  web::THttpSettings configured;
  std::optional<web::TSessionList> otherSessions;
  std::optional<web::TEventRunner> otherRunner;
  std::optional<TRequestHandler> other;
};

TEST_F(RequestHandlerTest, ReadinessFailsUntilListeningWhileDrainingAndAtACapFullOfLoggedInSessions) {
  auto ready = [&] { return Get("/readyz"); };
  EXPECT_EQ(ready().result_int(), 503u);
  EXPECT_EQ(ready().body(), "not listening\n");
  handler.SetListening(true);
  EXPECT_EQ(ready().result_int(), 200u);
  // Health and readiness create no session.
  EXPECT_EQ(sessions.Count(), 0u);
  // Pages that send nothing, more than the cap and than their pool: the server still serves.
  for (int i = 0; i < 8; ++i) NewSession();
  EXPECT_EQ(ready().body(), "ready\n");
  EXPECT_EQ(Get("/m").result_int(), 200u);
  // Anonymous sessions fill the cap, yet a newcomer would end one: still ready.
  for (std::size_t i = 0; i < config.timings.maxSessions; ++i) LiveSession();
  EXPECT_EQ(ready().body(), "ready\n");
  sessions.EndAll();
  for (std::size_t i = 0; i < config.timings.maxSessions; ++i) LoggedInSession();
  EXPECT_EQ(ready().result_int(), 503u);
  EXPECT_EQ(ready().body(), "session cap reached\n");
  sessions.EndAll();
  EXPECT_EQ(ready().result_int(), 200u);
  EXPECT_EQ(Get("/healthz").body(), "ok\n");
}

TEST_F(RequestHandlerTest, ADrainRefusesNewPagesAndLetsLiveSessionsGoOn) {
  handler.SetListening(true);
  std::string id = NewSession();
  handler.Drain();
  EXPECT_EQ(Get("/readyz").body(), "draining\n");
  auto page = Get("/m");
  EXPECT_EQ(page.result_int(), 503u);
  EXPECT_EQ(page.body(), "Server unavailable, please try later\n");
  EXPECT_EQ(sessions.Count(), 1u);
  // The page was loaded before the drain but sends its first event after it. The event is
  // accepted, so the drain stops new pages at their route and not sessions that become live.
  EXPECT_EQ(Post("/m/event", EventBody(id, 1, "Count")).result_int(), 200u);
  EXPECT_EQ(Post("/m/close", "{\"session\":\"" + id + "\"}").result_int(), 204u);
  EXPECT_EQ(Get("/healthz").result_int(), 200u);
}

TEST_F(RequestHandlerTest, MetricsAreValidPrometheusTextWithACumulativeLatencyHistogram) {
  std::string id = NewSession();
  Post("/m/event", EventBody(id, 1, "Count"));
  // A page without an event is no live session.
  NewSession();
  auto metrics = Get("/metrics");
  ASSERT_EQ(metrics.result_int(), 200u);
  EXPECT_EQ(metrics[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  std::string text = metrics.body();
  // The line breaks on both sides pin the whole line. Without the last one a value of 10 would
  // also match.
  EXPECT_NE(text.find("\njobimages_sessions_live 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\njobimages_sessions_unproven 1\n"), std::string::npos) << text;
  // The cap beside the count, for an alert on how near it is.
  EXPECT_NE(text.find("\njobimages_sessions_max " + std::to_string(config.timings.maxSessions) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE jobimages_event_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("jobimages_sessions_ended_total{reason=\"idle\"} "), std::string::npos);
  // Every sample line: a name, optional labels, one space, a number.
  std::istringstream lines(text);
  std::string line;
  // Buckets are cumulative, each counting the events of the smaller ones too, so the values may
  // never fall from one line to the next. The last bucket, +Inf, takes in all events and has to
  // equal the count.
  std::uint64_t previous = 0;
  std::string infCount, count;
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) continue;
    // The search runs from the end because a label's value may itself contain a space.
    std::size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    std::string value = line.substr(space + 1);
    EXPECT_NO_THROW((void)std::stod(value)) << line;
    if (line.starts_with("jobimages_event_duration_seconds_bucket")) {
      EXPECT_GE(std::stoull(value), previous) << line;
      previous = std::stoull(value);
      if (line.find("+Inf") != std::string::npos) infCount = value;
    }
    if (line.starts_with("jobimages_event_duration_seconds_count")) count = value;
  }
  EXPECT_EQ(infCount, count);
}

TEST_F(RequestHandlerTest, TheMetricsCountSessionsByKindAndThoseEndedToMakeRoom) {
  // One sample's value as the route prints it.
  auto sample = [&](const std::string& name) {
    std::string text = Get("/metrics").body();
    std::string head = "\njobimages_" + name + " ";
    std::size_t at = text.find(head);
    if (at == std::string::npos) return std::string("missing");
    at += head.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  auto made = [&](std::string kind) { return std::stoull(sample("sessions_made_room_total{kind=\"" + kind + "\"}")); };
  NewSession();
  LiveSession();
  LoggedInSession();
  std::string closing = LoggedInSession();
  EXPECT_EQ(Post("/m/close", "{\"session\":\"" + closing + "\"}").result_int(), 204u);
  EXPECT_EQ(sample("sessions{kind=\"unproven\"}"), "1");
  EXPECT_EQ(sample("sessions{kind=\"anonymous\"}"), "1");
  EXPECT_EQ(sample("sessions{kind=\"logged_in\"}"), "1");
  EXPECT_EQ(sample("sessions{kind=\"closing\"}"), "1");
  EXPECT_EQ(sample("sessions_live"), "2");
  // At the cap (3), two newcomers: the closed window goes first, then the anonymous session.
  auto closingBefore = made("closing"), anonymousBefore = made("anonymous");
  LiveSession();
  EXPECT_EQ(made("closing"), closingBefore + 1);
  EXPECT_EQ(made("anonymous"), anonymousBefore);
  LiveSession();
  EXPECT_EQ(made("anonymous"), anonymousBefore + 1);
  EXPECT_EQ(sample("sessions{kind=\"closing\"}"), "0");
  EXPECT_EQ(sample("sessions{kind=\"anonymous\"}"), "2");
  EXPECT_EQ(sample("sessions{kind=\"logged_in\"}"), "1");
}

TEST_F(ConfiguredHandlerTest, TheAdminPortAnswersHealthAndMetricsOnlyAndTakesMetricsOffThePublicPorts) {
  web::TNetworkSettings network;
  // Nothing listens here; the number in the settings is what moves the metrics off the public
  // routes.
  network.adminPort = 9;
  With(network);
  // Set after the handler was built and still found in the answer below, because the handler reads
  // these settings when it is asked.
  configured.extraMetrics = [] { return std::string("jobimages_database_query_failures_total 0\n"); };
  // The third field marks a request that came in on the admin port. The routes depend on it and
  // not on the loopback address.
  web::TClient admin{"127.0.0.1", false, true};
  struct Case {
    std::string target;
    bool onAdmin;
    unsigned publicStatus;
    unsigned adminStatus;
  } cases[] = {
      {"/metrics", true, 404, 200}, {"/healthz", true, 200, 200}, {"/readyz", true, 503, 503},
      {"/m", false, 200, 404},       {"/", false, 200, 404},        {"/client/app.js", false, 200, 404},
  };
  for (const auto& c : cases) {
    // Readiness is 503 on both sides since nobody told this handler that it is listening. The
    // status shows that the route exists, where a hidden one gives 404.
    EXPECT_EQ(SendTo({http::verb::get, c.target, 11}).result_int(), c.publicStatus) << c.target;
    EXPECT_EQ(SendTo({http::verb::get, c.target, 11}, admin).result_int(), c.adminStatus) << c.target;
  }
  EXPECT_NE(SendTo({http::verb::get, "/metrics", 11}, admin).body().find("jobimages_database_query_failures_total 0\n"),
            std::string::npos);
}

TEST_F(ConfiguredHandlerTest, UnderABasePathEveryRouteAndEveryUrlOfThePageCarriesThePrefix) {
  web::TNetworkSettings network;
  network.basePath = "/jobs";
  TRequestHandler& prefixed = With(network);
  // The prefix has to end where a path segment ends, so /jobsx/m is not under /jobs. The bare
  // /jobs and /jobs/ both act as the root, and the routes without the prefix are gone.
  struct Case {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/jobs/m", 200},      {"/jobs", 200},       {"/jobs/", 200},   {"/jobs?job=5", 200},
      {"/jobs/healthz", 200}, {"/m", 404},          {"/", 404},        {"/jobsx/m", 404},
      {"/healthz", 404},     {"/jobs/nowhere", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(SendTo({http::verb::get, c.target, 11}).result_int(), c.status) << c.target;

  std::string page = SendTo({http::verb::get, "/jobs/m", 11}).body();
  EXPECT_NE(page.find("\"event\":\"/jobs/m/event\""), std::string::npos);
  EXPECT_NE(page.find("\"close\":\"/jobs/m/close\""), std::string::npos);
  EXPECT_NE(page.find("/jobs/client/" + std::string(client::TClientAssets::BuildHash()) + "/app.js"),
            std::string::npos);
  auto root = SendTo({http::verb::get, "/jobs?job=5", 11});
  EXPECT_NE(root.body().find("location.replace(\"/jobs/m\" + location.search)"), std::string::npos);
  EXPECT_NE(root.body().find("href=\"/jobs/m?job=5\""), std::string::npos);
  // The policy names the hash of the very script the page holds.
  EXPECT_NE(std::string(root["Content-Security-Policy"]).find(web::TPageShell::RootScriptSource("/jobs/m")),
            std::string::npos);
  // The path is part of the script's text, so its hash changes with the base path. A fixed hash in
  // the policy would make browsers block the script under /jobs.
  EXPECT_NE(web::TPageShell::RootScriptSource("/jobs/m"), web::TPageShell::RootScriptSource("/m"));

  std::string id = SessionOf(page);
  EXPECT_EQ(SendTo([&] {
              TRequestHandler::Request event{http::verb::post, "/jobs/m/event", 11};
              event.body() = EventBody(id, 1, "Count");
              event.prepare_payload();
              return event;
            }()).result_int(),
            200u);
  EXPECT_EQ(prefixed.BodyLimit("/jobs/m/camera"), 16u * 1024 * 1024);
  // Without the prefix this is no longer the camera route, so it gets the ordinary limit.
  EXPECT_EQ(prefixed.BodyLimit("/m/camera"), 64u * 1024);
}

TEST_F(ConfiguredHandlerTest, AnInstanceNameGoesIntoSessionIdsAndACookieSecureOnlyOverHttps) {
  web::TNetworkSettings network;
  network.basePath = "/jobs";
  network.trustedProxies = {"10.0.0.0/8"};
  With(network, "web-2");
  struct Case {
    const char* name;
    web::TClient client;
    const char* forwardedProto;
    bool secure;
  } cases[] = {
      {"plain HTTP", {"192.0.2.1", false}, nullptr, false},
      {"HTTPS", {"192.0.2.1", true}, nullptr, true},
      {"TLS ended at a trusted proxy", {"10.0.0.5", false}, "https", true},
      {"an untrusted peer claiming HTTPS", {"192.0.2.1", false}, "https", false},
  };
  for (const auto& c : cases) {
    TRequestHandler::Request request{http::verb::get, "/jobs/m", 11};
    if (c.forwardedProto) request.set("X-Forwarded-Proto", c.forwardedProto);
    auto page = SendTo(std::move(request), c.client);
    ASSERT_EQ(page.result_int(), 200u) << c.name;
    std::string expected = "jobimages_instance=web-2; Path=/jobs; HttpOnly; SameSite=Lax";
    if (c.secure) expected += "; Secure";
    EXPECT_EQ(page[http::field::set_cookie], expected) << c.name;
    std::string id = SessionOf(page.body());
    EXPECT_TRUE(id.starts_with("web-2.")) << id;
    // The prefix \"web-2.\" has 6 characters and the id proper 32, which makes 38.
    EXPECT_EQ(id.size(), 6u + 32u) << id;
    otherSessions->EndAll();
  }
  // Without an instance name there is no cookie.
  EXPECT_EQ(Get("/m")[http::field::set_cookie], "");
}

TEST_F(ConfiguredHandlerTest, ALoginGivesADeviceProofForTheEventRoutesUnderTheBasePathSecureOnlyOverHttps) {
  config.sealer = std::make_shared<const web::TSealer>(web::TSealer::Ephemeral());
  web::TNetworkSettings network;
  network.basePath = "/jobs";
  network.trustedProxies = {"10.0.0.0/8"};
  With(network);
  struct Case {
    const char* name;
    web::TClient client;
    const char* forwardedProto;
    const char* password;
    bool secure;
    bool proof;
  } cases[] = {
      {"plain HTTP", {"192.0.2.1", false}, nullptr, "right", false, true},
      {"HTTPS", {"192.0.2.1", true}, nullptr, "right", true, true},
      {"TLS ended at a trusted proxy", {"10.0.0.5", false}, "https", "right", true, true},
      {"an untrusted peer claiming HTTPS", {"192.0.2.1", false}, "https", "right", false, true},
      {"a failed login", {"192.0.2.1", true}, nullptr, "wrong", false, false},
  };
  for (const auto& c : cases) {
    auto page = SendTo({http::verb::get, "/jobs/m", 11}, c.client);
    ASSERT_EQ(page.result_int(), 200u) << c.name;
    TRequestHandler::Request login{http::verb::post, "/jobs/m/event", 11};
    if (c.forwardedProto) login.set("X-Forwarded-Proto", c.forwardedProto);
    login.body() = EventBody(SessionOf(page.body()), 1, "Login", "click", {{"User", "ann"}, {"Field", c.password}});
    login.prepare_payload();
    auto answer = SendTo(std::move(login), c.client);
    std::string cookie(answer[http::field::set_cookie]);
    const std::string attributes = "; Path=/jobs/m; Max-Age=2592000; HttpOnly; SameSite=Strict";
    if (!c.proof) {
      EXPECT_EQ(cookie, "") << c.name;
    } else {
      ASSERT_TRUE(cookie.starts_with("jobimages_device=")) << c.name << ": " << cookie;
      EXPECT_TRUE(cookie.ends_with(attributes + (c.secure ? "; Secure" : ""))) << c.name << ": " << cookie;
    }
    otherSessions->EndAll();
  }
}

TEST_F(RequestHandlerTest, TempFilesAreStreamedWholeAndHeadSendsOnlyTheLength) {
  // The size is 307,207 bytes. As an odd number it cannot be a multiple of an even chunk size, so
  // the last chunk is a partial one. The fixed seed gives the same bytes on each run, with zeros
  // and line breaks among them.
  std::string big(300 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // file is requested.
  std::ofstream(temp / "big.bin", std::ios::binary) << big;
  std::ofstream(temp / "empty.txt");
  auto got = Get("/temp/big.bin");
  ASSERT_EQ(got.result_int(), 200u);
  EXPECT_EQ(got[http::field::content_length], std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a difference does not print 300 KiB of binary data twice.
  EXPECT_TRUE(got.body() == big);
  auto head = Send({http::verb::head, "/temp/big.bin", 11});
  EXPECT_EQ(head[http::field::content_length], std::to_string(big.size()));
  EXPECT_TRUE(head.body().empty());
  auto empty = Get("/temp/empty.txt");
  EXPECT_EQ(empty.result_int(), 200u);
  EXPECT_EQ(empty[http::field::content_length], "0");
  EXPECT_EQ(Get("/temp/missing").result_int(), 404u);
  // %2f decodes to a slash, which would make the name ../x and lead out of the folder. It is
  // refused as a bad request, unlike a plain name that is merely missing.
  EXPECT_EQ(Get("/temp/..%2fx").result_int(), 400u);
}

}  // namespace
