// The session list at its caps, without a form or a socket: who is ended to make room for a
// newcomer's first event, who never is, and the counts by kind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "observe/TMetrics.h"
#include "sessions/TSessionList.h"

namespace {

using web::TAdmission;
using web::TSession;
using web::TSessionKind;

// An anonymous session with an event taken and not yet answered.
constexpr auto kRunningAnonymous = TSessionKind::Count;
// What a session is made into before the newcomer comes, and in which order it was last
// active or closed its window (a larger number: more recently).
struct TSetUp {
  const char* address;
  TSessionKind kind;
  int at;
};

class SessionListTest : public ::testing::Test {
 protected:
  web::TSessionSettings Config(std::size_t maxSessions, std::size_t maxPerAddress) {
    web::TSessionSettings config;
    config.timings.maxSessions = maxSessions;
    config.timings.maxPerAddress = maxPerAddress;
    return config;
  }
  // Pages from these addresses, their first events taken, then made into the kinds asked, each
  // active (or closed) when its order comes.
  static std::vector<std::shared_ptr<TSession>> Make(web::TSessionList& list, const std::vector<TSetUp>& sets) {
    std::vector<std::shared_ptr<TSession>> made;
    for (const auto& set : sets) {
      made.push_back(list.Create(set.address).session);
      EXPECT_NE(made.back(), nullptr);
      EXPECT_EQ(list.Prove(*made.back()), TAdmission::Admitted);
      if (set.kind == TSessionKind::LoggedIn) list.LoggedIn(*made.back());
    }
    std::vector<std::size_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return sets[a].at < sets[b].at; });
    for (std::size_t i : order) {
      made[i]->Touch(TSession::Clock::now());
      if (sets[i].kind == TSessionKind::Closing) list.NoticeClose(made[i], TSession::Clock::now());
      // Queued and never run: the session's event stays in flight for the whole case.
      if (sets[i].kind == kRunningAnonymous) EXPECT_TRUE(made[i]->Enqueue({}));
    }
    return made;
  }
};

TEST_F(SessionListTest, ANewcomerAtAFullCapEndsAClosedWindowFirstThenTheLeastRecentlyActiveAnonymousOneAndNeverALoggedInOne) {
  constexpr auto kAnonymous = TSessionKind::Anonymous, kLoggedIn = TSessionKind::LoggedIn,
                 kClosing = TSessionKind::Closing, kRunning = kRunningAnonymous;
  struct Case {
    const char* name;
    std::size_t maxSessions, maxPerAddress;
    std::vector<TSetUp> sessions;  // made in this order
    const char* newcomer;
    int ended;  // which session makes room; -1: none
    TAdmission admission;
  } cases[] = {
      {"room left: nobody ends", 4, 4, {{"a", kAnonymous, 1}, {"a", kClosing, 2}}, "b", -1, TAdmission::Admitted},
      {"a closed window before an anonymous session less recently active", 3, 3,
       {{"a", kAnonymous, 1}, {"b", kLoggedIn, 2}, {"c", kClosing, 3}}, "d", 2, TAdmission::Admitted},
      {"the window closed first", 3, 3, {{"a", kClosing, 5}, {"b", kClosing, 2}, {"c", kAnonymous, 1}}, "d", 1,
       TAdmission::Admitted},
      // The first made was the first counted, but it has been active since.
      {"the anonymous one least recently active", 3, 3,
       {{"a", kAnonymous, 9}, {"b", kAnonymous, 4}, {"c", kAnonymous, 6}}, "d", 1, TAdmission::Admitted},
      // Its event still runs (a login held by the throttle, say): active now.
      {"an anonymous one whose event runs is the most recently active", 3, 3,
       {{"a", kRunning, 1}, {"b", kAnonymous, 4}, {"c", kAnonymous, 6}}, "d", 1, TAdmission::Admitted},
      {"anonymous before logged in, whatever their activity", 3, 3,
       {{"a", kLoggedIn, 1}, {"b", kLoggedIn, 2}, {"c", kAnonymous, 9}}, "d", 2, TAdmission::Admitted},
      {"every one logged in: refused", 2, 2, {{"a", kLoggedIn, 1}, {"b", kLoggedIn, 2}}, "c", -1,
       TAdmission::AtCap},
      // Ending another address's session would free no place at this one.
      {"at the cap per address, one of that address", 10, 2,
       {{"a", kAnonymous, 1}, {"b", kAnonymous, 3}, {"b", kAnonymous, 2}}, "b", 2, TAdmission::Admitted},
      {"at the cap per address, its closed window first", 10, 2,
       {{"b", kAnonymous, 1}, {"b", kClosing, 3}, {"a", kClosing, 1}}, "b", 1, TAdmission::Admitted},
      {"at the cap per address full of logged-in sessions: refused, others left alone", 10, 2,
       {{"a", kAnonymous, 1}, {"b", kLoggedIn, 2}, {"b", kLoggedIn, 3}}, "b", -1, TAdmission::AtAddressCap},
  };
  for (const auto& c : cases) {
    web::TSessionSettings config = Config(c.maxSessions, c.maxPerAddress);
    web::TSessionList list{config};
    // The newcomer's page came first: a page counts for nothing until its first event.
    auto newcomer = list.Create(c.newcomer).session;
    auto made = Make(list, c.sessions);
    std::array<std::uint64_t, static_cast<unsigned>(TSessionKind::Count)> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = web::Metrics().madeRoom[i];
    // A page made now gets the verdict its first event would, and ends nobody.
    EXPECT_EQ(list.Create(c.newcomer).admission, c.admission) << c.name;
    EXPECT_EQ(list.Prove(*newcomer), c.admission) << c.name;
    for (std::size_t i = 0; i < made.size(); ++i) {
      bool ended = static_cast<int>(i) == c.ended;
      EXPECT_EQ(made[i]->State() == TSession::TState::Ended, ended) << c.name << ": session " << i;
      if (ended) EXPECT_EQ(made[i]->EndReason(), web::TEndReason::MadeRoom) << c.name;
      // An ended session is gone from the list: its page's next event is told so.
      EXPECT_EQ(list.Find(made[i]->Id()) == nullptr, ended) << c.name << ": session " << i;
    }
    if (c.ended >= 0) {
      auto kind = static_cast<unsigned>(c.sessions[c.ended].kind);
      ASSERT_LT(kind, before.size()) << c.name;
      EXPECT_EQ(web::Metrics().madeRoom[kind], before[kind] + 1) << c.name;
    }
    list.EndAll();
  }
}

TEST_F(SessionListTest, APageIsRefusedOnlyWhenNoRoomCouldBeMadeAtItsFirstEvent) {
  web::TSessionSettings config = Config(2, 2);
  web::TSessionList list{config};
  auto made = Make(list, {{"a", TSessionKind::Anonymous, 1}, {"a", TSessionKind::LoggedIn, 2}});
  auto anonymous = made[0], loggedIn = made[1];
  // The page ends nobody: the anonymous session goes only when the newcomer's first event comes.
  auto page = list.Create("b");
  ASSERT_EQ(page.admission, TAdmission::Admitted);
  EXPECT_EQ(list.Admission(), TAdmission::Admitted);
  EXPECT_EQ(anonymous->State(), TSession::TState::Anonymous);
  list.LoggedIn(*anonymous);
  EXPECT_EQ(list.Create("b").admission, TAdmission::AtCap);
  EXPECT_EQ(list.Admission(), TAdmission::AtCap);
  // The page made before is refused at its first event, and nobody was ended for it.
  EXPECT_EQ(list.Prove(*page.session), TAdmission::AtCap);
  EXPECT_EQ(anonymous->State(), TSession::TState::LoggedIn);
  EXPECT_EQ(loggedIn->State(), TSession::TState::LoggedIn);
  list.EndAll();
}

TEST_F(SessionListTest, SessionsAreCountedByKindAndALoginBeforeTheFirstEventCountsAsSomeones) {
  web::TSessionSettings config = Config(10, 10);
  web::TSessionList list{config};
  using Kinds = std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)>;
  // Unproven, anonymous, logged in, closing.
  auto page = list.Create("a").session;
  auto made = Make(list, {{"a", TSessionKind::Anonymous, 1}, {"a", TSessionKind::LoggedIn, 2},
                          {"a", TSessionKind::Closing, 3}});
  auto anonymous = made[0], loggedIn = made[1];
  EXPECT_EQ(list.Kinds(), (Kinds{1, 1, 1, 1}));
  EXPECT_EQ(list.Live(), 2u);
  // A page made again with its login (its state sealed in the browser) is someone's from its first event.
  list.LoggedIn(*page);
  EXPECT_EQ(list.Prove(*page), TAdmission::Admitted);
  EXPECT_EQ(page->State(), TSession::TState::LoggedIn);
  list.End(loggedIn, web::TEndReason::Idle);
  list.NoticeClose(anonymous, TSession::Clock::now());
  EXPECT_EQ(list.Kinds(), (Kinds{0, 0, 1, 2}));
  list.EndAll();
  EXPECT_EQ(list.Kinds(), (Kinds{0, 0, 0, 0}));
}

}  // namespace
