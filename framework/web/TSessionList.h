#pragma once
// The live sessions, by id: creates them (up to the cap), finds them, ends them. Ending
// takes a session out of the list at once and destroys its form on its own strand.
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "TServerConfig.h"
#include "TSession.h"

namespace web {

class TSessionList {
 public:
  TSessionList(const TServerConfig& config, boost::asio::thread_pool& workers);
  ~TSessionList();

  // A new session with its module and form, or nullptr when the cap is reached.
  std::shared_ptr<TSession> Create();
  std::shared_ptr<TSession> Find(std::string_view id) const;
  void End(const std::shared_ptr<TSession>& session, std::string_view reason);
  // Ends the sessions whose time is up; called from a timer.
  void EndExpired(TSession::Clock::time_point now);
  void EndAll(std::string_view reason);
  std::size_t Count() const;

  // 128 bits from the operating system's cryptographic source, as 32 hex digits, after
  // "<instance>." when the server has an instance name (a proxy can route by it).
  static std::string NewId(std::string_view instance = "");

 private:
  bool Reserve();

  const TServerConfig& config_;
  boost::asio::thread_pool& workers_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TSession>, std::less<>> sessions_;
  std::size_t reserved_ = 0;  // sessions being built, counted against the cap
};

}  // namespace web
