#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "THttpClient.h"
#include "TLatencies.h"
#include "TLoadOptions.h"
#include "TWalkPlan.h"

namespace bench {

// One run of the load: background sessions, then the walks (or asset fetches), then the
// report. Browsers are coroutines spread over the client's threads, one connection each.
class TLoadRun {
 public:
  explicit TLoadRun(const TLoadOptions& options);
  // Prints the report; the exit status: 0, or 1 after the first unexpected answer.
  int Run();

 private:
  struct TBrowser;
  // One account's walks, made once before the run.
  struct TAccountWalks {
    std::vector<TStep> first, again, login;
  };
  struct TPhase {
    double seconds = 0;
    double serverCpu = 0;
    double ownCpu = 0;
  };

  TPhase RunPhase(unsigned coroutines, const std::function<boost::asio::awaitable<void>(unsigned)>& make);
  boost::asio::awaitable<void> Walker(unsigned index);
  boost::asio::awaitable<void> WalkOnce(THttpClient& client, TBrowser& browser, bool& open, TLatencies* latencies);
  boost::asio::awaitable<void> Fetcher(unsigned index);
  boost::asio::awaitable<void> Background(unsigned index);
  boost::asio::awaitable<void> EndBackground(unsigned index);

  boost::asio::awaitable<TResponse> Call(THttpClient& client, boost::beast::http::verb verb, const std::string& path,
                                         std::string body, const std::string& label, TLatencies* latencies);
  boost::asio::awaitable<void> OpenPage(THttpClient& client, TBrowser& browser, TLatencies* latencies);
  boost::asio::awaitable<void> SendStep(THttpClient& client, TBrowser& browser, const TStep& step,
                                        TLatencies* latencies);
  boost::asio::awaitable<void> ClosePage(THttpClient& client, TBrowser& browser, TLatencies* latencies);

  // The next account's walks: one account, or the crowd's in turn.
  const TAccountWalks& NextAccount();
  bool More(unsigned done) const;
  void Fail(const std::string& what);
  void Note(const std::string& what);
  void Report(const TPhase& load);
  void ReportProcesses(const TPhase& load, boost::json::object& result);
  void ReportClient(const TPhase& load, boost::json::object& result);
  void ReportServer(const TPhase& load, boost::json::object& result);

  const TLoadOptions& options_;
  // One per source address; browser i connects through the (i mod count)-th.
  std::vector<TTarget> targets_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tlsv12_client};
  unsigned threads_;
  std::vector<TAccountWalks> accounts_;
  std::atomic<std::uint64_t> nextAccount_{0};
  std::chrono::steady_clock::time_point deadline_;

  std::vector<TLatencies> latencies_;
  std::atomic<std::uint64_t> walks_{0}, events_{0}, requests_{0};
  std::atomic<std::uint64_t> assetBytes_{0};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> failedWalks_{0};
  // Events sent again as the page does: after a lost connection or an unavailable answer, and
  // with the page's sealed state after the server did not know the session.
  std::atomic<std::uint64_t> retried_{0}, resumed_{0};
  std::mutex failureLock_;
  std::string failure_;

  // Background sessions, by creating coroutine.
  std::vector<std::vector<std::pair<std::string, unsigned>>> backgroundSessions_;  // id, number
  std::atomic<unsigned> backgroundMade_{0}, backgroundRefused_{0};
  std::string closePath_ = "/m/close";
  TProcessSample serverStart_, serverBackground_;
};

}  // namespace bench
