#pragma once
// One browser session: its session module, its form and the event sequence. Its events
// run one at a time on its strand of the worker pool; only the times are touched elsewhere.
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TEventRequest.h"
#include "TServerConfig.h"
#include "TUniGUIMainModule.h"
#include "TUnimForm.h"

namespace web {

// Bytes as lower-case hexadecimal digits.
std::string Hex(const unsigned char* bytes, std::size_t size);

// An answer to an event: the HTTP status and the JSON body.
struct TAnswer {
  unsigned status = 200;
  std::string body;
};

class TSession {
 public:
  using Clock = std::chrono::steady_clock;
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  TSession(std::string id, Strand strand, std::unique_ptr<TUniGUIMainModule> mainModule,
           std::unique_ptr<ui::TUnimForm> form, Clock::time_point now);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  const std::string& Id() const { return id_; }
  // A short hash of the id: names the session in the log without giving it away.
  const std::string& Tag() const { return tag_; }
  Strand& GetStrand() { return strand_; }
  // The page as the form was created, taken once for the browser's first load.
  boost::json::object TakePage() { return std::move(page_); }

  // On the strand only. cameraOnly: the camera endpoint, which takes camera notices alone.
  TAnswer Dispatch(const TEventRequest& request, bool cameraOnly);
  // On the strand only: destroys the form (and its database connection), then the module.
  void End(std::string_view reason);

  // From any thread.
  void Touch(Clock::time_point now);
  void NoticeClose(Clock::time_point now);
  // Why the session is over at this time, or nothing while it lives.
  std::optional<std::string_view> ExpiryReason(Clock::time_point now, const TSessionTimings& timings) const;

  // The short hash the log uses for an id.
  static std::string TagOf(std::string_view id);

 private:
  std::optional<TAnswer> Refusal(const TEventRequest& request, bool cameraOnly);
  std::string Run(const TEventRequest& request);

  const std::string id_;
  const std::string tag_;
  Strand strand_;
  std::unique_ptr<TUniGUIMainModule> mainModule_;
  std::unique_ptr<ui::TUnimForm> form_;
  boost::json::object page_;
  std::int64_t lastSeq_ = 0;
  std::string lastAnswer_;
  bool refusalLogged_ = false;  // a refused event was logged: the next ones are not

  mutable std::mutex timesMutex_;
  const Clock::time_point created_;
  Clock::time_point lastRequest_;
  std::optional<Clock::time_point> closedAt_;
  bool sawEvent_ = false;
};

}  // namespace web
