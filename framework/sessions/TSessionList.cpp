#include "sessions/TSessionList.h"

#include <openssl/rand.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "observe/TLog.h"

namespace web {

// Bytes in a session id: 128 bits.
constexpr int kIdBytes = 16;
// A refusal at the cap per address is logged at most this often; the metrics count every one.
constexpr std::chrono::seconds kAddressCapLogInterval{60};

TSessionList::TSessionList(const TSessionSettings& config) : config_(config) {
  if (!config_.createForm) return;
  if (config_.createMainModule) pristineModule_ = config_.createMainModule();
  pristine_ = config_.createForm();
  // The page is the same for every session, so it is taken once.
  page_ = pristine_->PageDescription();
  pristine_->TakeChanges();
}

TSessionList::~TSessionList() = default;

std::string TSessionList::NewId(std::string_view instance) {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, kIdBytes) != 1) throw std::runtime_error("no random bytes for a session id");
  return instance.empty() ? Hex(bytes, kIdBytes) : std::string(instance) + "." + Hex(bytes, kIdBytes);
}

TSessionList::TShard& TSessionList::ShardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

TAdmission TSessionList::AdmissionLocked(const std::string* address) const {
  if (live_ >= config_.timings.maxSessions) return TAdmission::AtCap;
  if (!address) return TAdmission::Admitted;
  auto found = liveByAddress_.find(*address);
  bool room = found == liveByAddress_.end() || found->second < config_.timings.maxPerAddress;
  return room ? TAdmission::Admitted : TAdmission::AtAddressCap;
}

TAdmission TSessionList::Admission(const std::string& address) const {
  std::lock_guard lock(countMutex_);
  return AdmissionLocked(&address);
}

TAdmission TSessionList::Admission() const {
  std::lock_guard lock(countMutex_);
  return AdmissionLocked(nullptr);
}

void TSessionList::Refused(TAdmission admission, const std::string& address) {
  if (admission == TAdmission::AtCap) Metrics().Refused(TPageRefusal::Cap);
  if (admission != TAdmission::AtAddressCap) return;
  Metrics().Refused(TPageRefusal::PerAddress);
  // Many people behind one address (a carrier's NAT, a proxy not listed as trusted) look like
  // one client: say so once a minute, with the way out, and count the rest.
  auto now = TSession::Clock::now().time_since_epoch().count();
  auto last = addressCapLogged_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kAddressCapLogInterval).count()) return;
  if (!addressCapLogged_.compare_exchange_strong(last, now)) return;
  TLog::Warning("sessions from " + (address.empty() ? std::string("an unknown address") : address) +
                " reached the cap per address (" + std::to_string(config_.timings.maxPerAddress) +
                "): if many people share it, raise --max-sessions-per-address, or list their proxy with "
                "--trusted-proxy; further refusals in the next minute are only counted (metrics: "
                "pages_refused_total{reason=\"per_address\"})");
}

TNewSession TSessionList::Create(const std::string& address) {
  // Checked again at the first event; here it spares a full server the page.
  if (TAdmission admission = Admission(address); admission != TAdmission::Admitted) {
    Refused(admission, address);
    return {nullptr, admission};
  }
  auto session = std::make_shared<TSession>(NewId(config_.instanceId), address, TSession::Clock::now());
  {
    TShard& shard = ShardOf(session->Id());
    std::lock_guard lock(shard.mutex);
    shard.sessions.emplace(session->Id(), session);
  }
  Metrics().sessionsStarted++;
  // The pool is full: the page that has waited longest for its first event goes.
  if (auto oldest = AddUnproven(session); oldest && oldest->State() == TSession::TState::Unproven) {
    End(oldest, TEndReason::Evicted);
  }
  return {session, TAdmission::Admitted};
}

std::shared_ptr<TSession> TSessionList::AddUnproven(const std::shared_ptr<TSession>& session) {
  std::lock_guard lock(unprovenMutex_);
  unprovenAt_.emplace(session.get(), unproven_.insert(unproven_.end(), session));
  if (unproven_.size() <= config_.timings.maxUnproven) return nullptr;
  std::shared_ptr<TSession> oldest = unproven_.front().lock();
  if (oldest) unprovenAt_.erase(oldest.get());
  unproven_.pop_front();
  return oldest;
}

void TSessionList::DropUnproven(TSession& session) {
  std::lock_guard lock(unprovenMutex_);
  auto found = unprovenAt_.find(&session);
  if (found == unprovenAt_.end()) return;
  unproven_.erase(found->second);
  unprovenAt_.erase(found);
}

std::shared_ptr<TSession> TSessionList::Find(std::string_view id) const {
  TShard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  auto found = shard.sessions.find(id);
  return found == shard.sessions.end() ? nullptr : found->second;
}

TNewSession TSessionList::Remake(const std::string& id, const std::string& address, boost::json::value state) {
  const auto* logged = state.is_object() ? state.as_object().if_contains("l") : nullptr;
  bool someones = logged && logged->is_bool() && logged->as_bool();
  auto session = std::make_shared<TSession>(id, address, TSession::Clock::now());
  session->Resume(std::move(state));
  TShard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    if (!shard.sessions.emplace(id, session).second) return {nullptr, TAdmission::Ended};
  }
  TAdmission admission = Prove(*session);
  if (admission != TAdmission::Admitted) {
    std::lock_guard lock(shard.mutex);
    shard.sessions.erase(id);
    return {nullptr, admission};
  }
  if (someones) LoggedIn(*session);
  Metrics().sessionsResumed++;
  TLog::Info("session " + session->Tag() + " made again from its page's state");
  return {session, admission};
}

void TSessionList::LoggedIn(TSession&) {}

TAdmission TSessionList::Prove(TSession& session) {
  TAdmission admission;
  {
    std::lock_guard lock(countMutex_);
    admission = AdmissionLocked(&session.Address());
    if (admission == TAdmission::Admitted && !session.ChangeState(TSession::TState::Unproven, TSession::TState::Live)) {
      admission = TAdmission::Ended;
    }
    if (admission == TAdmission::Admitted) {
      ++liveByAddress_[session.Address()];
      ++live_;
    }
  }
  if (admission != TAdmission::Admitted) {
    Refused(admission, session.Address());
    return admission;
  }
  DropUnproven(session);
  TLog::Info("session " + session.Tag() + " started for " + (session.Address().empty() ? "?" : session.Address()) +
             " (" + std::to_string(Live()) + " live)");
  return admission;
}

void TSessionList::LeaveCount(const std::string& address) {
  std::lock_guard lock(countMutex_);
  --live_;
  auto found = liveByAddress_.find(address);
  if (found != liveByAddress_.end() && --found->second == 0) liveByAddress_.erase(found);
}

bool TSessionList::NoticeClose(const std::shared_ptr<TSession>& session, TSession::Clock::time_point now) {
  session->NoticeClose(now);
  if (!session->ChangeState(TSession::TState::Live, TSession::TState::Closing)) return false;
  LeaveCount(session->Address());
  return true;
}

void TSessionList::End(const std::shared_ptr<TSession>& session, TEndReason reason) {
  TSession::TState prior = session->EndState(reason);
  if (prior != TSession::TState::Ended) Retire(session, prior, reason);
}

void TSessionList::Retire(const std::shared_ptr<TSession>& session, TSession::TState prior, TEndReason reason) {
  {
    TShard& shard = ShardOf(session->Id());
    std::lock_guard lock(shard.mutex);
    shard.sessions.erase(session->Id());
  }
  if (prior == TSession::TState::Live) LeaveCount(session->Address());
  if (prior == TSession::TState::Unproven) DropUnproven(*session);
  Metrics().Ended(reason);
  session->CancelHold();
  // Behind any event still running for it: the form is never destroyed under a handler.
  if (auto parts = session->ReleaseIfIdle()) {
    closer_.Close(std::move(*parts), session->Tag(), reason);
  } else {
    closer_.NoteFreed();
  }
}

void TSessionList::EndExpired(TSession::Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<TSession>, TEndReason>> expired;
  for (TShard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, session] : shard.sessions) {
      if (auto reason = session->ExpiryReason(now, config_.timings)) expired.emplace_back(session, *reason);
    }
  }
  for (const auto& [session, reason] : expired) End(session, reason);
}

void TSessionList::EndAll(TEndReason reason) {
  std::vector<std::shared_ptr<TSession>> all;
  for (TShard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, session] : shard.sessions) all.push_back(session);
  }
  for (const auto& session : all) End(session, reason);
}

std::size_t TSessionList::Count() const {
  std::size_t count = 0;
  for (TShard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    count += shard.sessions.size();
  }
  return count;
}

std::size_t TSessionList::Unproven() const {
  std::lock_guard lock(unprovenMutex_);
  return unproven_.size();
}

std::size_t TSessionList::Live() const {
  std::lock_guard lock(countMutex_);
  return live_;
}

}  // namespace web
