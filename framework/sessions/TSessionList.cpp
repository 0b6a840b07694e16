/*
 * Keeps the sessions by id, counts those that had an event against the caps, and ends them when
 * they expire, close or must make room. A new page goes into a shard and a capped waiting list,
 * and Prove moves it into the counts at its first event. Shards, waiting list and counts each have
 * their own mutex, and no two of them are held together here; methods ending in Locked expect the
 * caller to hold countMutex_. A session is marked Ended and uncounted under that lock, then Retire
 * takes it out of the shard and passes its parts on once the lock is released.
 */
#include "sessions/TSessionList.h"

#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "observe/TLog.h"

namespace web {

// Bytes in a session id: 128 bits.
constexpr int kIdBytes = 16;
// A refusal at the cap per address is logged at most this often; the metrics count every one.
constexpr std::chrono::seconds kAddressCapLogInterval{60};
// Making room is logged at most this often, each line summing up what was made since the last.
constexpr std::chrono::seconds kRoomLogInterval{60};
// Addresses a line about making room tells apart (a set the lock's holder fills); past it the
// line says "more than".
constexpr std::size_t kTalliedAddresses = 4096;

namespace {

using TState = TSession::TState;

// Unproven and Ended both fall to the default, so a caller that must tell them apart has to look
// at the state itself.
TSessionKind KindOf(TState state) {
  switch (state) {
    case TState::Anonymous: return TSessionKind::Anonymous;
    case TState::LoggedIn: return TSessionKind::LoggedIn;
    case TState::Closing: return TSessionKind::Closing;
    default: return TSessionKind::Unproven;
  }
}

unsigned IndexOf(TState state) { return static_cast<unsigned>(KindOf(state)); }

// Decides whether a session holds a place in the counts. Ended already maps to the Unproven kind,
// so both parts of the test turn it down.
bool IsCounted(TState state) { return KindOf(state) != TSessionKind::Unproven && state != TState::Ended; }

}  // namespace

// A place sits in two queues at once, the server's and its address's, and each queue keeps its own
// time in the slot of its scope. Putting an entry back in one queue therefore leaves the other's
// key intact.
void TSessionList::TQueue::Add(TPlace& place, Ticks since) {
  place.since[scope_] = since;
  entries_.emplace(since, &place);
}

// The key is rebuilt from the time Add stored, so since must not change while the place is queued;
// otherwise the erase finds nothing and a pointer to a dead place stays behind.
void TSessionList::TQueue::Remove(TPlace& place) { entries_.erase({place.since[scope_], &place}); }

// With byActivity the stored times may lag behind, and they are corrected only as entries reach
// the front. Say the front was stored at 100 but its session was active at 250: it goes back in at
// 250, and the next one, stored at 180 and last active at 180, is returned.
TSessionList::TPlace* TSessionList::TQueue::Oldest(bool byActivity) {
  // An entry put back carries its session's latest time and moves again only after another
  // event; one whose event is still running (a login held by the throttle, a database wait) is
  // active now and goes behind every other. So each entry moves at most twice before the front
  // is one that was idle longest; with every one running, the front goes anyway.
  if (entries_.empty()) return nullptr;
  for (std::size_t left = 2 * entries_.size() + 1; left > 0; --left) {
    // A copy, not a reference: the entry is erased below while its place is still needed.
    auto [since, place] = *entries_.begin();
    if (!byActivity) return place;
    Ticks active = place->session->LastActive();
    if (place->session->Running()) active = std::max(active, TSession::Clock::now().time_since_epoch().count());
    if (active <= since) return place;
    entries_.erase(entries_.begin());
    Add(*place, active);
  }
  return entries_.begin()->second;
}

// Without createForm there is no pristine form and no page. The pristine module, if there is one,
// is made before the form.
TSessionList::TSessionList(const TSessionSettings& config) : config_(config) {
  if (!config_.createForm) return;
  if (config_.createMainModule) pristineModule_ = config_.createMainModule();
  pristine_ = config_.createForm();
  // The page is the same for every session, so it is taken once.
  page_ = pristine_->PageDescription();
  pristine_->TakeChanges();
}

TSessionList::~TSessionList() = default;

// The 16 bytes give 32 hexadecimal digits; with the instance "a" the id is "a." and those digits.
// If the random source fails it throws rather than return an id that could be guessed.
std::string TSessionList::NewId(std::string_view instance) {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, kIdBytes) != 1) throw std::runtime_error("no random bytes for a session id");
  return instance.empty() ? Hex(bytes, kIdBytes) : std::string(instance) + "." + Hex(bytes, kIdBytes);
}

TSessionList::TShard& TSessionList::ShardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

std::size_t TSessionList::CountedLocked() const {
  return counted_[static_cast<unsigned>(TSessionKind::Anonymous)] +
         counted_[static_cast<unsigned>(TSessionKind::LoggedIn)] +
         counted_[static_cast<unsigned>(TSessionKind::Closing)];
}

// Looks at the address first, and the order matters: ending a session of the same address lowers
// both counts, so a single victim is enough even when the server is full too. A null address tests
// only the cap of the whole server.
TAdmission TSessionList::FullLocked(const std::string* address) const {
  if (address) {
    auto found = addresses_.find(*address);
    if (found != addresses_.end() && found->second.counted >= config_.timings.maxPerAddress) {
      return TAdmission::AtAddressCap;
    }
  }
  return CountedLocked() >= config_.timings.maxSessions ? TAdmission::AtCap : TAdmission::Admitted;
}

// Tells whether a page could get in, without ending anything: a full server still admits while a
// closing or anonymous session could give way. The lookups with at() hold because AtAddressCap is
// returned only for an address that was found.
TAdmission TSessionList::AdmissionLocked(const std::string* address) const {
  TAdmission full = FullLocked(address);
  if (full == TAdmission::Admitted) return full;
  const TQueue& closing = full == TAdmission::AtAddressCap ? addresses_.at(*address).closing : closing_;
  const TQueue& anonymous = full == TAdmission::AtAddressCap ? addresses_.at(*address).anonymous : anonymous_;
  return closing.Empty() && anonymous.Empty() ? full : TAdmission::Admitted;
}

// Closed windows go first, in the order they closed, so activity is not asked for; then the
// anonymous session idle longest. Null means that only logged-in sessions fill the cap.
TSessionList::TPlace* TSessionList::VictimLocked(TAdmission full, const std::string& address) {
  bool atAddress = full == TAdmission::AtAddressCap;
  TQueue& closing = atAddress ? addresses_.at(address).closing : closing_;
  TQueue& anonymous = atAddress ? addresses_.at(address).anonymous : anonymous_;
  if (TPlace* place = closing.Oldest(false)) return place;
  return anonymous.Oldest(true);
}

TAdmission TSessionList::Admission(const std::string& address) const {
  std::lock_guard lock(countMutex_);
  return AdmissionLocked(&address);
}

TAdmission TSessionList::Admission() const {
  std::lock_guard lock(countMutex_);
  return AdmissionLocked(nullptr);
}

// Counts a refusal by its cap; an Ended admission touches neither metric.
void TSessionList::Refused(TAdmission admission, const std::string& address) {
  if (admission == TAdmission::AtCap) Metrics().Refused(TPageRefusal::Cap);
  if (admission != TAdmission::AtAddressCap) return;
  Metrics().Refused(TPageRefusal::PerAddress);
  // Many people behind one address (a carrier's NAT, a proxy not listed as trusted) look like
  // one client: say so once a minute, with the way out, and count the rest.
  auto now = TSession::Clock::now().time_since_epoch().count();
  auto last = addressCapLogged_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kAddressCapLogInterval).count()) return;
  // When several threads get here together, the exchange lets one of them write the line. A stored
  // 0 means nothing was logged yet.
  if (!addressCapLogged_.compare_exchange_strong(last, now)) return;
  TLog::Warning("sessions from " + (address.empty() ? std::string("an unknown address") : address) +
                " reached the cap per address (" + std::to_string(config_.timings.maxPerAddress) +
                "): if many people share it, raise --max-sessions-per-address, or list their proxy with "
                "--trusted-proxy; further refusals in the next minute are only counted (metrics: "
                "pages_refused_total{reason=\"per_address\"})");
}

// Makes a page's session without counting it against the caps; it only joins the waiting list,
// which has a limit of its own.
TNewSession TSessionList::Create(const std::string& address) {
  // Checked again at the first event; here it spares a server full of logged-in sessions the page.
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

// Returns the page pushed out, or null. With maxUnproven at 1000, the 1001st page pushes out the
// first. The list holds weak pointers, so it keeps no session alive; the map finds a session's
// entry without a walk.
std::shared_ptr<TSession> TSessionList::AddUnproven(const std::shared_ptr<TSession>& session) {
  std::lock_guard lock(unprovenMutex_);
  unprovenAt_.emplace(session.get(), unproven_.insert(unproven_.end(), session));
  if (unproven_.size() <= config_.timings.maxUnproven) return nullptr;
  std::shared_ptr<TSession> oldest = unproven_.front().lock();
  if (oldest) unprovenAt_.erase(oldest.get());
  unproven_.pop_front();
  return oldest;
}

// Does nothing for a session that is not in the list, such as one AddUnproven already pushed out
// or one Remake made.
void TSessionList::DropUnproven(TSession& session) {
  std::lock_guard lock(unprovenMutex_);
  auto found = unprovenAt_.find(&session);
  if (found == unprovenAt_.end()) return;
  unproven_.erase(found->second);
  unprovenAt_.erase(found);
}

// The shared pointer keeps the session alive after the lock is released, but it may be ended at
// any moment after that.
std::shared_ptr<TSession> TSessionList::Find(std::string_view id) const {
  TShard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  auto found = shard.sessions.find(id);
  return found == shard.sessions.end() ? nullptr : found->second;
}

// Logged-in sessions enter no queue, and that is what keeps them from being picked to make room.
void TSessionList::QueueLocked(TPlace& place, TState kind, Ticks since) {
  if (kind == TState::Closing) {
    closing_.Add(place, since);
    place.address->closing.Add(place, since);
  }
  if (kind == TState::Anonymous) {
    anonymous_.Add(place, since);
    place.address->anonymous.Add(place, since);
  }
}

// The kind must be the one the place was queued under, or its entries stay in the queues after the
// place is gone.
void TSessionList::UnqueueLocked(TPlace& place, TState kind) {
  if (kind == TState::Closing) {
    closing_.Remove(place);
    place.address->closing.Remove(place);
  }
  if (kind == TState::Anonymous) {
    anonymous_.Remove(place);
    place.address->anonymous.Remove(place);
  }
}

// The place holds a shared pointer, so a counted session lives until it is uncounted, and a
// pointer to its address record, which stays as long as its count is above zero.
void TSessionList::CountLocked(TSession& session, TState kind, Ticks now) {
  TAddress& address = addresses_[session.Address()];
  ++address.counted;
  TPlace& place = places_.try_emplace(&session, TPlace{session.shared_from_this(), &address}).first->second;
  ++counted_[IndexOf(kind)];
  QueueLocked(place, kind, now);
}

void TSessionList::UncountLocked(TSession& session, TState kind) {
  auto found = places_.find(&session);
  if (found == places_.end()) return;
  TPlace& place = found->second;
  // Must come before the address record is erased, as the record holds two of the queues.
  UnqueueLocked(place, kind);
  --counted_[IndexOf(kind)];
  if (--place.address->counted == 0) addresses_.erase(session.Address());
  places_.erase(found);
}

// Moves a session from one counted kind to another, so the address's count stays as it is. If the
// session is not in the state from, nothing is touched and the answer is false.
bool TSessionList::MoveLocked(TSession& session, TState from, TState to, Ticks since) {
  if (!session.ChangeState(from, to)) return false;
  TPlace& place = places_.at(&session);
  UnqueueLocked(place, from);
  --counted_[IndexOf(from)];
  ++counted_[IndexOf(to)];
  QueueLocked(place, to, since);
  return true;
}

// Ends the victim and frees its place while the lock is held, so that the newcomer can take it at
// once. The caller must Retire the returned session with its prior state after unlocking.
std::pair<std::shared_ptr<TSession>, TState> TSessionList::MakeRoomLocked(TPlace& victim, bool atAddressCap) {
  // A copy, because UncountLocked destroys the place and the victim reference with it.
  std::shared_ptr<TSession> session = victim.session;
  TState prior = session->EndState(TEndReason::MadeRoom);
  UncountLocked(*session, prior);
  Metrics().MadeRoom(KindOf(prior));
  // An empty tally starts here, and the report measures its time span from this moment.
  if (tally_.ended == decltype(tally_.ended){}) tally_.first = TSession::Clock::now();
  ++tally_.ended[IndexOf(prior)];
  if (atAddressCap) ++tally_.atAddressCap;
  if (tally_.addresses.size() < kTalliedAddresses) {
    tally_.addresses.insert(session->Address());
  } else if (!tally_.addresses.contains(session->Address())) {
    tally_.moreAddresses = true;
  }
  return {session, prior};
}

// The first victim is reported at once. If that was at second 0 and others followed at 10 and 40,
// a call at second 60 reports two sessions "in the last 50 s". Nothing is returned while the tally
// is empty.
std::optional<std::string> TSessionList::RoomReportLocked(TSession::Clock::time_point now) {
  if (tally_.ended == decltype(tally_.ended){}) return std::nullopt;
  if (tally_.loggedAt && now - *tally_.loggedAt < kRoomLogInterval) return std::nullopt;
  auto span = std::chrono::duration_cast<std::chrono::seconds>(now - tally_.first).count();
  auto kind = [&](TSessionKind k) { return tally_.ended[static_cast<unsigned>(k)]; };
  std::uint64_t ended = kind(TSessionKind::Closing) + kind(TSessionKind::Anonymous);
  std::size_t addresses = tally_.addresses.size();
  std::string line =
      "made room at the session cap (" + std::to_string(config_.timings.maxSessions) + ", " +
      std::to_string(config_.timings.maxPerAddress) + " per address): " + std::to_string(ended) +
      (ended == 1 ? " session that was nobody's ended (" : " sessions that were nobody's ended (") +
      std::to_string(kind(TSessionKind::Closing)) + " with the window closed, " +
      std::to_string(kind(TSessionKind::Anonymous)) + " anonymous; " + std::to_string(tally_.atAddressCap) +
      " at the cap per address) from " + (tally_.moreAddresses ? "more than " : "") + std::to_string(addresses) +
      (addresses == 1 && !tally_.moreAddresses ? " address " : " addresses ") +
      (span > 0 ? "in the last " + std::to_string(span) + " s" : "just now") +
      "; logged-in sessions are never ended for it; more is summed up once a minute (metrics: "
      "jobimages_sessions_made_room_total)";
  // Starts a new tally but keeps the time of this line, which holds back the next one.
  tally_ = TRoomTally{};
  tally_.loggedAt = now;
  return line;
}

// Makes a session under an id the page already has, and counts it at once instead of putting it in
// the waiting list. If the id is in use, the existing session stays and Ended is returned.
TNewSession TSessionList::Remake(const std::string& id, const std::string& address, boost::json::value state) {
  // Read before state is moved into the session. A state that is no object, or whose "l" is
  // missing or not a boolean, counts as nobody's.
  const auto* logged = state.is_object() ? state.as_object().if_contains("l") : nullptr;
  bool someones = logged && logged->is_bool() && logged->as_bool();
  auto session = std::make_shared<TSession>(id, address, TSession::Clock::now());
  session->Resume(std::move(state));
  TShard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    if (!shard.sessions.emplace(id, session).second) return {nullptr, TAdmission::Ended};
  }
  // Counted as someone's from the start, so that making room never takes a worker's session.
  if (someones) session->MarkLoggedIn();
  TAdmission admission = Prove(*session);
  if (admission != TAdmission::Admitted) {
    std::lock_guard lock(shard.mutex);
    shard.sessions.erase(id);
    return {nullptr, admission};
  }
  Metrics().sessionsResumed++;
  if (TLog::Enabled(TLog::TLevel::Info)) TLog::Info("session " + session->Tag() + " made again from its page's state");
  return {session, admission};
}

// Counts a session at its first event; for one already counted it just returns Admitted. With
// maxSessions at 100 and 100 counted, a victim brings the count to 99 and the newcomer makes it
// 100 again, all under one lock, so two newcomers cannot take the same place. A session that has
// ended keeps the initial Ended and is not counted.
TAdmission TSessionList::Prove(TSession& session) {
  TAdmission admission = TAdmission::Ended;
  std::pair<std::shared_ptr<TSession>, TState> victim;
  std::optional<std::string> report;
  std::size_t live = 0;
  const auto now = TSession::Clock::now();
  {
    std::lock_guard lock(countMutex_);
    if (IsCounted(session.State())) return TAdmission::Admitted;
    if (session.State() == TState::Unproven) admission = FullLocked(&session.Address());
    if (admission == TAdmission::AtCap || admission == TAdmission::AtAddressCap) {
      if (TPlace* place = VictimLocked(admission, session.Address())) {
        victim = MakeRoomLocked(*place, admission == TAdmission::AtAddressCap);
        admission = TAdmission::Admitted;
      }
    }
    if (admission == TAdmission::Admitted) {
      // Every change of state but the end of a page with no event is made under this lock.
      TState kind = session.MarkedLoggedIn() ? TState::LoggedIn : TState::Anonymous;
      session.ChangeState(TState::Unproven, kind);
      // Its first event is its first activity: a newcomer is the last to make room.
      session.Touch(now);
      CountLocked(session, kind, now.time_since_epoch().count());
      // Closing sessions are left out of this number, though they count against the caps.
      live = counted_[IndexOf(TState::Anonymous)] + counted_[IndexOf(TState::LoggedIn)];
    }
    if (victim.first) report = RoomReportLocked(now);
  }
  // Outside the lock, since Retire takes other locks and hands parts to the closer.
  if (victim.first) Retire(victim.first, victim.second, TEndReason::MadeRoom);
  if (report) TLog::Warning(*report);
  if (admission != TAdmission::Admitted) {
    Refused(admission, session.Address());
    return admission;
  }
  DropUnproven(session);
  Metrics().sessionsProven++;
  if (TLog::Enabled(TLog::TLevel::Info)) {
    TLog::Info("session " + session.Tag() + " started for " + (session.Address().empty() ? "?" : session.Address()) +
               " (" + std::to_string(live) + " live)");
  }
  return admission;
}

// Sets the mark under the lock that Prove holds when reading it: either Prove sees the mark, or
// the session is Anonymous by now and is moved here. A session already Closing stays so.
void TSessionList::LoggedIn(TSession& session) {
  std::lock_guard lock(countMutex_);
  // Not counted yet (a page made again, say): its first event counts it as someone's.
  session.MarkLoggedIn();
  MoveLocked(session, TState::Anonymous, TState::LoggedIn, 0);
}

// True only if an anonymous or logged-in session became Closing; an unproven, closing or ended one
// gives false. From then on even a session with a login is queued to make room.
bool TSessionList::NoticeClose(const std::shared_ptr<TSession>& session, TSession::Clock::time_point now) {
  session->NoticeClose(now);
  std::lock_guard lock(countMutex_);
  Ticks at = now.time_since_epoch().count();
  return MoveLocked(*session, TState::Anonymous, TState::Closing, at) ||
         MoveLocked(*session, TState::LoggedIn, TState::Closing, at);
}

// May be called more than once, or from several threads: the state changes under the lock, so one
// caller alone sees a prior state other than Ended and retires the session.
void TSessionList::End(const std::shared_ptr<TSession>& session, TEndReason reason) {
  TState prior = TState::Ended;
  {
    std::lock_guard lock(countMutex_);
    // Ended already: its first reason stays, as the closer may still log it.
    if (session->State() != TState::Ended) prior = session->EndState(reason);
    if (IsCounted(prior)) UncountLocked(*session, prior);
  }
  if (prior != TState::Ended) Retire(session, prior, reason);
}

// Runs once for a session, after it was marked Ended and with countMutex_ released. Taking it out
// of the shard first means Find gives it to no further request.
void TSessionList::Retire(const std::shared_ptr<TSession>& session, TState prior, TEndReason reason) {
  {
    TShard& shard = ShardOf(session->Id());
    std::lock_guard lock(shard.mutex);
    shard.sessions.erase(session->Id());
  }
  if (prior == TState::Unproven) DropUnproven(*session);
  Metrics().Ended(reason);
  session->CancelHold();
  // Behind any event still running for it: the form is never destroyed under a handler.
  if (auto parts = session->ReleaseIfIdle()) {
    closer_.Close(std::move(*parts), session->Tag(), reason);
  } else {
    // No parts came out, so there is nothing for the closer to destroy here; if an event is still
    // running, PopFront hands them back when it is answered.
    closer_.NoteFreed();
  }
}

// Collects first and ends afterwards, because Retire locks the shard again and erases from the map
// being walked here.
void TSessionList::EndExpired(TSession::Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<TSession>, TEndReason>> expired;
  for (TShard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, session] : shard.sessions) {
      if (auto reason = session->ExpiryReason(now, config_.timings)) expired.emplace_back(session, *reason);
    }
  }
  for (const auto& [session, reason] : expired) End(session, reason);
  std::optional<std::string> report;
  {
    std::lock_guard lock(countMutex_);
    // Lets a tally be logged even when no further session has to make room.
    report = RoomReportLocked(now);
  }
  if (report) TLog::Warning(*report);
}

// Collects first for the same reason as EndExpired. A session added to a shard already walked is
// not among those ended.
void TSessionList::EndAll(TEndReason reason) {
  std::vector<std::shared_ptr<TSession>> all;
  for (TShard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, session] : shard.sessions) all.push_back(session);
  }
  for (const auto& session : all) End(session, reason);
}

// The shards are locked one after another, so the sum is not a picture of a single moment.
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

// With 5 anonymous, 3 logged-in and 2 closing sessions this gives 8, while the cap is compared
// with 10.
std::size_t TSessionList::Live() const {
  std::lock_guard lock(countMutex_);
  return counted_[IndexOf(TState::Anonymous)] + counted_[IndexOf(TState::LoggedIn)];
}

std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)> TSessionList::Kinds() const {
  std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)> kinds;
  {
    std::lock_guard lock(countMutex_);
    kinds = counted_;
  }
  // The counts do not track unproven pages, so their number comes from the waiting list. It is
  // read after the other lock is released, so a page just being proven may show up in both.
  kinds[static_cast<unsigned>(TSessionKind::Unproven)] = Unproven();
  return kinds;
}

}  // namespace web
