#include "sessions/TLoginThrottle.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/rand.h>

#include <algorithm>

namespace web {

namespace {

// Keys remembered in each table; past it the forgotten are dropped first, then the table starts
// afresh (an attacker able to fill it holds that many addresses or names anyway).
constexpr std::size_t kMaxRecords = 100000;
// An account name is counted by its first this many bytes: a longer one is no e-mail address,
// and cutting it keeps a table's memory bounded.
constexpr std::size_t kAccountKeyLength = 254;
// A device is named by this many random bytes: unique among an account's phones, not a secret.
constexpr std::size_t kDeviceBytes = 8;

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

std::string TLoginThrottle::Proof(const TSealer& sealer, std::string_view account, std::string_view device,
                                  TSealer::Clock::time_point now) {
  std::string name(device);
  if (name.empty()) {
    unsigned char bytes[kDeviceBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
      name += kDigits[byte >> 4];
      name += kDigits[byte & 15];
    }
  }
  return sealer.Seal(kProofPurpose, AccountKey(account) + '\n' + name, now + kProofLasts);
}

std::string TLoginThrottle::ProvenDevice(const TSealer& sealer, std::string_view proof, std::string_view account,
                                         TSealer::Clock::time_point now) {
  if (proof.empty()) return {};
  std::optional<std::string> payload = sealer.Open(kProofPurpose, proof, now);
  if (!payload) return {};
  // "account key, newline, device": a proof made for another account proves nothing here.
  std::size_t cut = payload->rfind('\n');
  if (cut == std::string::npos || cut + 1 == payload->size()) return {};
  if (std::string_view(*payload).substr(0, cut) != AccountKey(account)) return {};
  return payload->substr(cut + 1);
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

TLoginThrottle::TGate TLoginThrottle::Gate(const TRecord& record, int free) {
  // Within the free failures, as many run as could still fail for free.
  if (record.failures < free) return {record.running >= free - record.failures, {}};
  // Past them one at a time, its delay after the last failure.
  return {record.running > 0, record.lastFailure + Delay(record.failures, free)};
}

std::string TLoginThrottle::PairKey(const TAttempt& attempt) {
  return attempt.account + '\n' + (attempt.device.empty() ? attempt.address : "device:" + attempt.device);
}

bool TLoginThrottle::Known(const TAttempt& attempt, Clock::time_point now) const {
  if (!attempt.device.empty()) return true;
  auto found = known_.find(attempt.account);
  if (found == known_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const TKnown& known) {
    return known.address == attempt.address && now - known.lastLogin < kRemember;
  });
}

TLoginThrottle::TAdmission TLoginThrottle::Admit(std::string_view account, std::string_view address,
                                                 std::string_view device, Clock::time_point now, TResume resume) {
  TWaiter waiter{{AccountKey(account), Key(address), std::string(device), true}, {}, now + kMaxHold, true, {}};
  waiter.pair = PairKey(waiter.attempt);
  std::lock_guard lock(mutex_);
  waiter.queuedAsStranger = !Known(waiter.attempt, now);
  TAdmission admission;
  auto queue = queues_.find(waiter.attempt.account);
  // Nobody waits for the account: this one goes at once if every count lets it.
  if (queue == queues_.end()) {
    TGate kept;
    if (TryStart(waiter, now, admission.released, kept)) {
      admission.start = std::move(admission.released.resumed.back().second);
      admission.released.resumed.pop_back();
      admission.verdict = admission.start.declined ? TAdmit::Declined : TAdmit::Run;
      return admission;
    }
  }
  TQueue& waiting = queues_[waiter.attempt.account];
  if (waiting_ >= kWaitingTotal || waiting.perPair[waiter.pair] >= kWaitingPerPair ||
      (waiter.queuedAsStranger && waiting.strangers >= kWaitingPerAccount)) {
    if (waiting.waiting.empty()) queues_.erase(waiter.attempt.account);
    admission.verdict = TAdmit::Declined;
    admission.start.declined = true;
    return admission;
  }
  ++waiting.perPair[waiter.pair];
  if (waiter.queuedAsStranger) ++waiting.strangers;
  ++waiting_;
  const std::string key = waiter.attempt.account;
  waiting.waiting.push_back(std::move(waiter));
  // In turn: those before it may go first; then it may go itself.
  Scan(key, now, admission.released);
  auto self = std::find_if(admission.released.resumed.begin(), admission.released.resumed.end(),
                           [](const auto& released) { return !released.first; });
  if (self != admission.released.resumed.end()) {
    admission.start = std::move(self->second);
    admission.released.resumed.erase(self);
    admission.verdict = admission.start.declined ? TAdmit::Declined : TAdmit::Run;
    return admission;
  }
  queues_[key].waiting.back().resume = std::move(resume);
  admission.verdict = TAdmit::Waiting;
  return admission;
}

bool TLoginThrottle::TryStart(TWaiter& waiter, Clock::time_point now, TReleased& released, TGate& kept) {
  TAttempt& attempt = waiter.attempt;
  auto decline = [&] {
    released.resumed.emplace_back(std::move(waiter.resume), TStart{true, {}, {}});
    return true;
  };
  if (now >= waiter.deadline) return decline();
  attempt.stranger = !Known(attempt, now);
  TRecord& pair = Fresh(pairs_, waiter.pair, now);
  TGate gate = Gate(pair, kPairFree);
  TRecord* account = nullptr;
  // From a known address or device the owner answers for his own mistakes only.
  if (attempt.stranger) {
    account = &Fresh(accounts_, attempt.account, now);
    TGate accountGate = Gate(*account, kAccountFree);
    gate.full |= accountGate.full;
    gate.from = std::max(gate.from, accountGate.from);
  }
  // What it waits for comes after the longest hold: it cannot run in time.
  if (gate.from > waiter.deadline) return decline();
  if (gate.full || gate.from > now) {
    kept = gate;
    return false;
  }
  Clock::time_point start = now;
  TRecord* address = nullptr;
  if (attempt.stranger) {
    // The address's count spaces its strangers' attempts by reservation: it holds no queue, and
    // counts those running as failures, as no honest crowd runs hundreds of logins at once.
    address = &Fresh(addresses_, attempt.address, now);
    Clock::duration delay = Delay(address->failures + address->running, kAddressFree);
    if (delay > Clock::duration::zero()) start = std::max(start, address->lastStart + delay);
    if (start > waiter.deadline) return decline();
    address->lastStart = std::max(address->lastStart, start);
    ++address->running;
    ++account->running;
  }
  ++pair.running;
  released.resumed.emplace_back(std::move(waiter.resume), TStart{false, start - now, std::move(attempt)});
  return true;
}

void TLoginThrottle::Scan(const std::string& account, Clock::time_point now, TReleased& released) {
  auto found = queues_.find(account);
  if (found == queues_.end()) return;
  TQueue& queue = found->second;
  Clock::time_point wake = Clock::time_point::max();
  // The pairs found unable to start: their later waiters wait too (one crew's 200 logins are
  // one pair, so a settle looks at the counts once, not 200 times).
  std::vector<std::pair<std::string, TGate>> blocked;
  for (std::size_t i = 0; i < queue.waiting.size();) {
    TWaiter& waiter = queue.waiting[i];
    auto same = std::find_if(blocked.begin(), blocked.end(), [&](const auto& b) { return b.first == waiter.pair; });
    TGate gate;
    bool gone = false;
    if (same == blocked.end()) {
      gone = TryStart(waiter, now, released, gate);
      if (!gone) blocked.emplace_back(waiter.pair, gate);
    } else if (now >= waiter.deadline || same->second.from > waiter.deadline) {
      released.resumed.emplace_back(std::move(waiter.resume), TStart{true, {}, {}});
      gone = true;
    } else {
      gate = same->second;
    }
    if (gone) {
      Drop(queue, i);
      continue;
    }
    wake = std::min(wake, gate.full ? waiter.deadline : gate.from);
    ++i;
  }
  if (queue.waiting.empty()) {
    queues_.erase(found);
    return;
  }
  // Asked for once per time: a later Due would come anyway.
  if (queue.due && *queue.due > now && *queue.due <= wake) return;
  queue.due = wake;
  released.due = wake;
  released.account = account;
}

void TLoginThrottle::Drop(TQueue& queue, std::size_t index) {
  TWaiter& waiter = queue.waiting[index];
  if (auto pair = queue.perPair.find(waiter.pair); pair != queue.perPair.end() && --pair->second == 0) {
    queue.perPair.erase(pair);
  }
  if (waiter.queuedAsStranger) --queue.strangers;
  --waiting_;
  queue.waiting.erase(queue.waiting.begin() + static_cast<std::ptrdiff_t>(index));
}

TLoginThrottle::TReleased TLoginThrottle::Due(const std::string& account, Clock::time_point now) {
  TReleased released;
  std::lock_guard lock(mutex_);
  if (auto found = queues_.find(account); found != queues_.end() && found->second.due && *found->second.due <= now) {
    found->second.due.reset();
  }
  Scan(account, now, released);
  return released;
}

TLoginThrottle::TCounts TLoginThrottle::Settle(const TAttempt& attempt, TVerdict verdict, Clock::time_point now,
                                               TReleased& released) {
  const std::string pairKey = PairKey(attempt);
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
  if (!attempt.stranger) {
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
  Scan(attempt.account, now, released);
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
