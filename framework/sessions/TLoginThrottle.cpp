#include "sessions/TLoginThrottle.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace web {

namespace {

// Addresses remembered at once; past it the forgotten are dropped first, then the table starts
// afresh (an attacker able to fill it holds that many addresses anyway).
constexpr std::size_t kMaxAddresses = 100000;

}  // namespace

TLoginThrottle::Clock::duration TLoginThrottle::Delay(int failures) {
  if (failures < kFreeFailures) return Clock::duration::zero();
  int doublings = std::min(failures - kFreeFailures, 16);
  return std::min<Clock::duration>(kFirstDelay * (1 << doublings), kMaxDelay);
}

std::string TLoginThrottle::Key(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return std::string(address);
  auto bytes = parsed.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

TLoginThrottle::TAdmission TLoginThrottle::Admit(std::string_view address, TGuesser& session,
                                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxAddresses) Forget(now);
  TRecord& record = records_[Key(address)];
  if (now - record.lastFailure >= kForget) record.failures = 0;
  Clock::duration delay = Delay(std::max(record.failures, session.failures));
  // Each attempt waits its delay after the one before it, from the address or the session.
  Clock::time_point start = std::max({now, record.lastStart + delay, session.lastStart + delay});
  if (start - now > kMaxHold) return {true, {}};
  record.lastStart = start;
  session.lastStart = start;
  return {false, start - now};
}

int TLoginThrottle::Failed(std::string_view address, TGuesser& session, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++session.failures;
  TRecord& record = records_[Key(address)];
  ++record.failures;
  record.lastFailure = now;
  return record.failures;
}

void TLoginThrottle::Forget(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) {
    return now - entry.second.lastFailure >= kForget && now - entry.second.lastStart >= kMaxHold;
  });
  if (records_.size() >= kMaxAddresses) records_.clear();
}

}  // namespace web
