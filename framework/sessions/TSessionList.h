#pragma once
// The sessions, by id, in shards with a lock each, so looking one up never waits on the
// rest. A page makes an unproven session, kept in a bounded pool that drops its oldest; its
// first accepted event makes it anonymous, counted against the cap and the cap per address;
// a login makes it someone's; a closed window makes it closing until its grace is over, still
// counted. At a full cap a newcomer's first event ends a session that is nobody's to make
// room: the one whose window closed first, else the least recently active anonymous one (at
// the cap per address, one of that address); a logged-in session is never ended for it, so
// a newcomer is refused only when logged-in sessions fill the cap. Ending takes a session out
// of the list and hands its form to the closer. The event runner sees the list as its roster.
#include <boost/json.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "observe/TMetrics.h"
#include "sessions/TSessionSettings.h"
#include "sessions/TSession.h"
#include "sessions/TSessionCloser.h"
#include "sessions/TSessionRoster.h"

namespace web {

// A page load's session, or why it got none.
struct TNewSession {
  std::shared_ptr<TSession> session;
  TAdmission admission = TAdmission::Admitted;
};

class TSessionList : public TSessionRoster {
 public:
  explicit TSessionList(const TSessionSettings& config);
  ~TSessionList() override;

  // The page every new session starts from, described once from the pristine form.
  const boost::json::object& Page() const { return page_; }
  const ui::TUnimForm* Pristine() const override { return pristine_.get(); }
  // A new unproven session for a page load, or none when a cap is full of logged-in sessions
  // (counted by its reason). The page ends nobody: room is made at its first event.
  TNewSession Create(const std::string& address);
  std::shared_ptr<TSession> Find(std::string_view id) const;
  // A session made again under its old id from its page's sealed state (opened and checked by
  // the caller), counted at once through the same admission as a first event (as someone's when
  // the state says a login succeeded in it); none when a cap is full or the id is in the list
  // already (a session is never live twice).
  TNewSession Remake(const std::string& id, const std::string& address, boost::json::value state);
  // The page took its first event: the session now counts against the caps, after another that
  // is nobody's was ended to make room if need be; refused when a cap is full of logged-in
  // sessions (counted by its reason) or when it ended meanwhile.
  TAdmission Prove(TSession& session) override;
  void LoggedIn(TSession& session) override;
  // Whether a session from this address could be counted now, room made if need be; with no
  // address, whether the cap on all sessions could take one more (readiness).
  TAdmission Admission(const std::string& address) const;
  TAdmission Admission() const;
  // The window closed: the session is closing and ends after the grace, the first to go when
  // room is needed. True the first time for a counted session: its form should then let go of
  // its database link.
  bool NoticeClose(const std::shared_ptr<TSession>& session, TSession::Clock::time_point now);
  void End(const std::shared_ptr<TSession>& session, TEndReason reason) override;
  // Ends the sessions whose time is up; called from a timer. It also logs the last minute's
  // making of room, when there was some.
  void EndExpired(TSession::Clock::time_point now);
  void EndAll(TEndReason reason = TEndReason::Shutdown);
  // Sessions in the list, of any state; and those live (anonymous or logged in: the window open).
  std::size_t Count() const;
  std::size_t Live() const;
  // Pages awaiting their first event.
  std::size_t Unproven() const;
  // Sessions now by kind (TSessionKind's order), for the metrics.
  std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)> Kinds() const;
  TSessionCloser& Closer() override { return closer_; }

  // 128 bits from the operating system's cryptographic source, as 32 hex digits, after
  // "<instance>." when the server has an instance name (a proxy can route by it).
  static std::string NewId(std::string_view instance = "");

 private:
  struct alignas(64) TShard {  // a cache line each: lookups on one shard never slow its neighbours
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<TSession>, std::less<>> sessions;
  };
  // Enough shards that lookups from every worker rarely meet on one lock.
  static constexpr std::size_t kShards = 64;

  using Ticks = TSession::Clock::rep;
  struct TPlace;
  // Where a queue of sessions that may make room keeps its entry's time: one queue across the
  // caps, one per address.
  enum TScope : unsigned char { kEverywhere, kAtAddress };
  // Sessions of one kind that may be ended to make room, oldest first. An anonymous session's
  // entry keeps the time it was last known active; events move no entry (they take no lock of
  // the list), so the front is checked against the session's own time (now, while an event of
  // it runs) and put back where it belongs when it was active since.
  class TQueue {
   public:
    explicit TQueue(TScope scope) : scope_(scope) {}
    void Add(TPlace& place, Ticks since);
    void Remove(TPlace& place);
    // The oldest by its entry's time, or by the session's last activity; null when empty.
    TPlace* Oldest(bool byActivity);
    bool Empty() const { return entries_.empty(); }

   private:
    TScope scope_;
    std::set<std::pair<Ticks, TPlace*>> entries_;
  };
  // The counted sessions of one address, with its queues of those that may make room.
  struct TAddress {
    std::size_t counted = 0;
    TQueue closing{kAtAddress};
    TQueue anonymous{kAtAddress};
  };
  // A counted session: its address and its entries' times in the queues of its kind.
  struct TPlace {
    std::shared_ptr<TSession> session;
    TAddress* address = nullptr;
    std::array<Ticks, 2> since{};  // by TScope
  };
  // Making room since the last WARN line about it; countMutex_ held.
  struct TRoomTally {
    std::array<std::uint64_t, static_cast<unsigned>(TSessionKind::Count)> ended{};
    std::uint64_t atAddressCap = 0;  // of them, made at the cap per address
    std::unordered_set<std::string> addresses;  // the ended sessions' addresses, up to kTalliedAddresses
    bool moreAddresses = false;
    TSession::Clock::time_point first;  // the first room made since the last line
    std::optional<TSession::Clock::time_point> loggedAt;
  };

  TShard& ShardOf(std::string_view id) const;
  // The cap a newcomer from this address meets (Admitted: none); countMutex_ held. Null
  // address: the cap on all sessions only.
  TAdmission FullLocked(const std::string* address) const;
  // The one check; countMutex_ held: admitted when there is room or room can be made.
  TAdmission AdmissionLocked(const std::string* address) const;
  // The session to end for room at this full cap: closing first, then the least recently
  // active anonymous one; null when every session there is logged in.
  TPlace* VictimLocked(TAdmission full, const std::string& address);
  // Counts a refusal under its reason; a refusal per address is also logged once a minute.
  void Refused(TAdmission admission, const std::string& address);
  void Retire(const std::shared_ptr<TSession>& session, TSession::TState prior, TEndReason reason);
  std::shared_ptr<TSession> AddUnproven(const std::shared_ptr<TSession>& session);
  void DropUnproven(TSession& session);
  // With countMutex_ held: the counted sessions, their kinds and queues.
  std::size_t CountedLocked() const;
  void CountLocked(TSession& session, TSession::TState kind, Ticks now);
  void UncountLocked(TSession& session, TSession::TState kind);
  // Moves a session that still is of kind from to kind to; since: its time in to's queues.
  bool MoveLocked(TSession& session, TSession::TState from, TSession::TState to, Ticks since);
  void QueueLocked(TPlace& place, TSession::TState kind, Ticks since);
  void UnqueueLocked(TPlace& place, TSession::TState kind);
  // Ends the victim as far as the count goes and tallies it; the caller retires it (with the
  // kind it was) once the lock is let go.
  std::pair<std::shared_ptr<TSession>, TSession::TState> MakeRoomLocked(TPlace& victim, bool atAddressCap);
  // The WARN line about making room, once a minute while it happens; null when not due.
  std::optional<std::string> RoomReportLocked(TSession::Clock::time_point now);

  const TSessionSettings& config_;
  // A fresh form, never run (its module first, as its owner): it describes every new page, and a
  // first event is checked against it before a session gets a form of its own.
  std::unique_ptr<TUniGUIMainModule> pristineModule_;
  std::unique_ptr<ui::TUnimForm> pristine_;
  boost::json::object page_;
  TSessionCloser closer_;
  mutable std::array<TShard, kShards> shards_;

  // The counted sessions by kind and by address, their queues and their states move together
  // under this lock, a few times in a session's life (its first event, login, close and end).
  mutable std::mutex countMutex_;
  std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)> counted_{};  // by kind, unproven unused
  std::unordered_map<const TSession*, TPlace> places_;
  std::unordered_map<std::string, TAddress> addresses_;  // only addresses with counted sessions
  TQueue closing_{kEverywhere};
  TQueue anonymous_{kEverywhere};
  TRoomTally tally_;
  std::atomic<TSession::Clock::rep> addressCapLogged_{0};  // when a refusal per address was last logged

  // Unproven sessions, oldest first, each findable for removal when it proves itself or ends.
  mutable std::mutex unprovenMutex_;
  std::list<std::weak_ptr<TSession>> unproven_;
  std::unordered_map<const TSession*, std::list<std::weak_ptr<TSession>>::iterator> unprovenAt_;
};

}  // namespace web
