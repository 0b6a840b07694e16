// The job images page behind the request handler: what a fresh session may not reach is
// refused with 400, reads nothing from the database and is logged once.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <future>
#include <string>

#include "FixtureDatabase.h"
#include "TMainmForm.h"
#include "observe/TLog.h"
#include "http/TRequestHandler.h"
#include "sessions/TSessionList.h"
#include "sessions/TUniGUIMainModule.h"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using web::TRequestHandler;

class UnreachableEvents : public ::testing::Test {
 protected:
  ~UnreachableEvents() override {
    sessions.EndAll();
    databaseWork.join();
    sessions.Closer().Join();
  }

  TRequestHandler::Response Send(TRequestHandler::Request request) {
    std::promise<TRequestHandler::Response> answer;
    handler.Handle(std::move(request), web::TClient{"192.0.2.1", false},
                   [&](TRequestHandler::Answer a) { answer.set_value(std::move(a.response)); });
    return answer.get_future().get();
  }
  std::string NewSession() {
    auto page = Send(TRequestHandler::Request{http::verb::get, "/m", 11});
    const std::size_t at = page.body().find("\"session\":\"");
    return at == std::string::npos ? std::string() : page.body().substr(at + 11, 32);
  }
  TRequestHandler::Response Event(const std::string& id, int seq, std::string control, std::string event,
                                  json::object texts = {}) {
    TRequestHandler::Request request{http::verb::post, "/m/event", 11};
    request.body() = json::serialize(json::object{
        {"session", id}, {"seq", seq}, {"control", control}, {"event", event}, {"texts", std::move(texts)}});
    request.prepare_payload();
    return Send(std::move(request));
  }

  web::THttpSettings Config() const {
    web::THttpSettings config;
    // No file is served here; the folder only has to exist.
    config.tempFolder = database.path().parent_path();
    config.createMainModule = [] { return std::make_unique<web::TUniGUIMainModule>(); };
    config.createForm = [this] { return std::make_unique<TMainmForm>(database.settings()); };
    return config;
  }

  test_support::FixtureDatabase database;
  boost::asio::thread_pool databaseWork{2};
  web::THttpSettings config = Config();
  web::TSessionList sessions{config};
  web::TEventRunner runner{config, sessions, databaseWork};
  TRequestHandler handler{config, sessions, runner};
};

TEST_F(UnreachableEvents, AFreshSessionGetsNoCustomerAndNoCameraAndOneLogLine) {
  const std::string id = NewSession();
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(Event(id, 1, "MainmForm", "show").result_int(), 200u);

  testing::internal::CaptureStderr();
  const auto job = Event(id, 2, "UnimButJob", "click", {{"UnimEditJobno", "$1F"}});
  const auto confirm = Event(id, 2, "UnimButCustomer", "click", {{"UnimEditCustomer", "Hexadecimal Freight"}});
  // The log is written behind the answers by its own thread.
  web::TLog::Flush();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const auto* refused : {&job, &confirm}) {
    EXPECT_EQ(refused->result_int(), 400u) << refused->body();
    EXPECT_EQ(json::parse(refused->body()).at("error"), "bad-request");
    EXPECT_EQ(refused->body().find("Hexadecimal"), std::string::npos) << refused->body();
    EXPECT_EQ(refused->body().find("camera"), std::string::npos) << refused->body();
  }
  // One line for the session, naming it by its tag and the event, never a text sent with it.
  const std::string tag = web::TSession::TagOf(id);
  EXPECT_NE(log.find("WARN  session " + tag + ": refused UnimButJob.click"), std::string::npos) << log;
  EXPECT_EQ(log.find("UnimButCustomer"), std::string::npos) << log;
  EXPECT_EQ(log.find("$1F"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hexadecimal"), std::string::npos) << log;
  EXPECT_EQ(log.find(id), std::string::npos) << log;

  // The refused events left the sequence where it was: the real walk goes on from seq 2.
  const auto login =
      Event(id, 2, "UniBLogin", "click", {{"UniUserName", "ann@example.com"}, {"UniEPassword", "secret1"}});
  ASSERT_EQ(login.result_int(), 200u);
  const auto found = Event(id, 3, "UnimButJob", "click", {{"UnimEditJobno", "$1F"}});
  EXPECT_EQ(found.result_int(), 200u);
  EXPECT_NE(found.body().find("Hexadecimal Freight"), std::string::npos) << found.body();
}

}  // namespace
