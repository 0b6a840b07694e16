#pragma once
// The sessions, by id, in shards with a lock each, so looking one up never waits on the
// rest. A page makes an unproven session, kept in a bounded pool that drops its oldest; its
// first accepted event makes it live, counted against the cap and the cap per address; a
// closed window takes it out of the count at once. Ending takes a session out of the list
// and hands its form to the closer. The event runner sees the list as its roster.
#include <boost/json.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // A new unproven session for a page load, or none when a cap is reached (counted by its reason).
  TNewSession Create(const std::string& address);
  std::shared_ptr<TSession> Find(std::string_view id) const;
  // A session made again under its old id from its page's sealed state (opened and checked by
  // the caller), live at once through the same admission as a first event; none when a cap
  // is reached or the id is in the list already (a session is never live twice).
  TNewSession Remake(const std::string& id, const std::string& address, boost::json::value state);
  // Marks a session as someone's: a login succeeded in it.
  // TODO(merge): placeholder so that Remake compiles; the session list's kinds bring the real one.
  void LoggedIn(TSession& session);
  // The page took its first event: the session now counts as live, unless a cap is reached
  // (counted by its reason) or it ended meanwhile.
  TAdmission Prove(TSession& session) override;
  // Whether a session from this address could become live now; with no address, whether the
  // cap on all live sessions leaves room (readiness).
  TAdmission Admission(const std::string& address) const;
  TAdmission Admission() const;
  // The window closed: the session stops counting at once and ends after the grace. True the
  // first time for a live session: its form should then let go of its database link.
  bool NoticeClose(const std::shared_ptr<TSession>& session, TSession::Clock::time_point now);
  void End(const std::shared_ptr<TSession>& session, TEndReason reason) override;
  // Ends the sessions whose time is up; called from a timer.
  void EndExpired(TSession::Clock::time_point now);
  void EndAll(TEndReason reason = TEndReason::Shutdown);
  // Sessions in the list, of any state; and those that count against the cap.
  std::size_t Count() const;
  std::size_t Live() const;
  // Pages awaiting their first event.
  std::size_t Unproven() const;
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

  TShard& ShardOf(std::string_view id) const;
  // The one check; countMutex_ held. Null address: the cap on all sessions only.
  TAdmission AdmissionLocked(const std::string* address) const;
  // Counts a refusal under its reason; a refusal per address is also logged once a minute.
  void Refused(TAdmission admission, const std::string& address);
  void Retire(const std::shared_ptr<TSession>& session, TSession::TState prior, TEndReason reason);
  void LeaveCount(const std::string& address);
  std::shared_ptr<TSession> AddUnproven(const std::shared_ptr<TSession>& session);
  void DropUnproven(TSession& session);

  const TSessionSettings& config_;
  // A fresh form, never run (its module first, as its owner): it describes every new page, and a
  // first event is checked against it before a session gets a form of its own.
  std::unique_ptr<TUniGUIMainModule> pristineModule_;
  std::unique_ptr<ui::TUnimForm> pristine_;
  boost::json::object page_;
  TSessionCloser closer_;
  mutable std::array<TShard, kShards> shards_;

  // The live count and the count per address move together under this lock, once per session.
  mutable std::mutex countMutex_;
  std::size_t live_ = 0;
  std::unordered_map<std::string, std::size_t> liveByAddress_;
  std::atomic<TSession::Clock::rep> addressCapLogged_{0};  // when a refusal per address was last logged

  // Unproven sessions, oldest first, each findable for removal when it proves itself or ends.
  mutable std::mutex unprovenMutex_;
  std::list<std::weak_ptr<TSession>> unproven_;
  std::unordered_map<const TSession*, std::list<std::weak_ptr<TSession>>::iterator> unprovenAt_;
};

}  // namespace web
