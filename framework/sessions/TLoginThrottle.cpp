#include "sessions/TLoginThrottle.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>

namespace web {

namespace {

// Keys remembered in each table; past it the forgotten are dropped first, then the table starts
// afresh (an attacker able to fill it holds that many addresses or names anyway).
constexpr std::size_t kMaxRecords = 100000;
// An account name is counted by its first this many bytes: a longer one is no e-mail address,
// and cutting it keeps a table's memory bounded.
constexpr std::size_t kAccountKeyLength = 254;

}  // namespace

TLoginThrottle::Clock::duration TLoginThrottle::Delay(int failures, int free) {
  if (failures < free) return Clock::duration::zero();
  int doublings = std::min(failures - free, 16);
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

std::string TLoginThrottle::AccountKey(std::string_view account) {
  std::string key(account.substr(0, kAccountKeyLength));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

TLoginThrottle::TRecord& TLoginThrottle::Fresh(TTable& table, const std::string& key, Clock::time_point now) {
  if (table.size() >= kMaxRecords && !table.contains(key)) Forget(table, now);
  TRecord& record = table[key];
  if (now - record.lastFailure >= kForget) record.failures = 0;
  return record;
}

TLoginThrottle::TRecord* TLoginThrottle::Find(TTable& table, const std::string& key) {
  auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

TLoginThrottle::TAdmission TLoginThrottle::Admit(std::string_view account, std::string_view address,
                                                 Clock::time_point now) {
  TAttempt attempt{AccountKey(account), Key(address), false};
  const std::string pairKey = attempt.account + '\n' + attempt.address;
  std::lock_guard lock(mutex_);
  if (auto found = known_.find(attempt.account); found != known_.end()) {
    attempt.known = std::any_of(found->second.begin(), found->second.end(), [&](const TKnown& known) {
      return known.address == attempt.address && now - known.lastLogin < kRemember;
    });
  }

  struct TLevel {
    TRecord* record;
    Clock::duration delay;
  };
  std::array<TLevel, 3> levels{};
  std::size_t count = 0;
  auto add = [&](TTable& table, const std::string& key, int free) {
    TRecord& record = Fresh(table, key, now);
    levels[count++] = {&record, Delay(record.failures + record.running, free)};
  };
  add(pairs_, pairKey, kPairFree);
  // From a known address the owner answers for his own mistakes only.
  if (!attempt.known) {
    add(accounts_, attempt.account, kAccountFree);
    add(addresses_, attempt.address, kAddressFree);
  }
  // Each count past its free failures spaces its attempts: this one waits its delay after the last.
  Clock::time_point start = now;
  for (std::size_t i = 0; i < count; ++i) {
    const TLevel& level = levels[i];
    if (level.delay > Clock::duration::zero()) start = std::max(start, level.record->lastStart + level.delay);
  }
  if (start - now > kMaxHold) return {true, {}, {}};
  for (std::size_t i = 0; i < count; ++i) {
    levels[i].record->lastStart = std::max(levels[i].record->lastStart, start);
    ++levels[i].record->running;
  }
  return {false, start - now, std::move(attempt)};
}

TLoginThrottle::TCounts TLoginThrottle::Settle(const TAttempt& attempt, TVerdict verdict, Clock::time_point now) {
  const std::string pairKey = attempt.account + '\n' + attempt.address;
  std::lock_guard lock(mutex_);
  auto settle = [&](TRecord* record, bool admitted = true) {
    // A table started afresh meanwhile has lost the record: nothing to settle.
    if (!record) return 0;
    if (admitted) record->running = std::max(0, record->running - 1);
    if (verdict == TVerdict::Failed) {
      ++record->failures;
      record->lastFailure = now;
    }
    return record->failures;
  };
  TCounts counts;
  TRecord* pair = Find(pairs_, pairKey);
  counts.pair = settle(pair);
  if (attempt.known) {
    // Not held by the account's count, yet a failure there still counts for the account.
    TRecord* account =
        verdict == TVerdict::Failed ? &Fresh(accounts_, attempt.account, now) : Find(accounts_, attempt.account);
    counts.account = settle(account, false);
  } else {
    counts.account = settle(Find(accounts_, attempt.account));
    settle(Find(addresses_, attempt.address));
  }
  if (verdict == TVerdict::LoggedIn) {
    // Forgiven and idle, the pair's record holds nothing worth its memory.
    if (pair && pair->running == 0) {
      pairs_.erase(pairKey);
    } else if (pair) {
      pair->failures = 0;
    }
    Remember(attempt, now);
  }
  return counts;
}

void TLoginThrottle::Forget(TTable& table, Clock::time_point now) {
  std::erase_if(table, [&](const auto& entry) {
    const TRecord& record = entry.second;
    return record.running == 0 && now - record.lastFailure >= kForget && now - record.lastStart >= kMaxHold;
  });
  if (table.size() >= kMaxRecords) table.clear();
}

void TLoginThrottle::Remember(const TAttempt& attempt, Clock::time_point now) {
  if (known_.size() >= kMaxRecords && !known_.contains(attempt.account)) ForgetKnown(now);
  std::vector<TKnown>& addresses = known_[attempt.account];
  std::erase_if(addresses, [&](const TKnown& known) { return known.address == attempt.address; });
  if (addresses.size() >= kKnownPerAccount) addresses.erase(addresses.begin());
  addresses.push_back({attempt.address, now});
}

void TLoginThrottle::ForgetKnown(Clock::time_point now) {
  std::erase_if(known_, [&](const auto& entry) { return now - entry.second.back().lastLogin >= kRemember; });
  // Only logins fill this table, so an attacker cannot; past it owners merely lose their head start.
  if (known_.size() >= kMaxRecords) known_.clear();
}

}  // namespace web
