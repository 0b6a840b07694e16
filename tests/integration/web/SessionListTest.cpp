// The session list at its caps, without a form or a socket: who is ended to make room for a
// newcomer's first event, who never is, and the counts by kind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "observe/TMetrics.h"
#include "sessions/TSessionList.h"

namespace {

using namespace std::chrono_literals;
using web::TAdmission;
using web::TSession;
using web::TSessionKind;

// What a session is made into before the newcomer comes, and when it was last active or
// closed its window (from the start of the case; later is more recent).
struct TSetUp {
  const char* address;
  TSessionKind kind;
  std::chrono::seconds at;
};

class SessionListTest : public ::testing::Test {
 protected:
  web::TSessionSettings Config(std::size_t maxSessions, std::size_t maxPerAddress) {
    web::TSessionSettings config;
    config.timings.maxSessions = maxSessions;
    config.timings.maxPerAddress = maxPerAddress;
    return config;
  }
  // A page from this address made into the kind asked, its first event taken.
  static std::shared_ptr<TSession> Make(web::TSessionList& list, const TSetUp& set, TSession::Clock::time_point start) {
    auto session = list.Create(set.address).session;
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(list.Prove(*session), TAdmission::Admitted);
    session->Touch(start + set.at);
    if (set.kind == TSessionKind::LoggedIn) list.LoggedIn(*session);
    if (set.kind == TSessionKind::Closing) list.NoticeClose(session, start + set.at);
    return session;
  }
};

TEST_F(SessionListTest, ANewcomerAtAFullCapEndsAClosedWindowFirstThenTheLeastRecentlyActiveAnonymousOneAndNeverALoggedInOne) {
  constexpr auto kAnonymous = TSessionKind::Anonymous, kLoggedIn = TSessionKind::LoggedIn,
                 kClosing = TSessionKind::Closing;
  struct Case {
    const char* name;
    std::size_t maxSessions, maxPerAddress;
    std::vector<TSetUp> sessions;  // made in this order
    const char* newcomer;
    int ended;  // which session makes room; -1: none
    TAdmission admission;
  } cases[] = {
      {"room left: nobody ends", 4, 4, {{"a", kAnonymous, 1s}, {"a", kClosing, 2s}}, "b", -1, TAdmission::Admitted},
      {"a closed window before an anonymous session less recently active", 3, 3,
       {{"a", kAnonymous, 1s}, {"b", kLoggedIn, 2s}, {"c", kClosing, 3s}}, "d", 2, TAdmission::Admitted},
      {"the window closed first", 3, 3, {{"a", kClosing, 5s}, {"b", kClosing, 2s}, {"c", kAnonymous, 1s}}, "d", 1,
       TAdmission::Admitted},
      // The first made was the first counted, but it has been active since.
      {"the anonymous one least recently active", 3, 3,
       {{"a", kAnonymous, 9s}, {"b", kAnonymous, 4s}, {"c", kAnonymous, 6s}}, "d", 1, TAdmission::Admitted},
      {"anonymous before logged in, whatever their activity", 3, 3,
       {{"a", kLoggedIn, 1s}, {"b", kLoggedIn, 2s}, {"c", kAnonymous, 9s}}, "d", 2, TAdmission::Admitted},
      {"every one logged in: refused", 2, 2, {{"a", kLoggedIn, 1s}, {"b", kLoggedIn, 2s}}, "c", -1,
       TAdmission::AtCap},
      // Ending another address's session would free no place at this one.
      {"at the cap per address, one of that address", 10, 2,
       {{"a", kAnonymous, 1s}, {"b", kAnonymous, 3s}, {"b", kAnonymous, 2s}}, "b", 2, TAdmission::Admitted},
      {"at the cap per address, its closed window first", 10, 2,
       {{"b", kAnonymous, 1s}, {"b", kClosing, 3s}, {"a", kClosing, 1s}}, "b", 1, TAdmission::Admitted},
      {"at the cap per address full of logged-in sessions: refused, others left alone", 10, 2,
       {{"a", kAnonymous, 1s}, {"b", kLoggedIn, 2s}, {"b", kLoggedIn, 3s}}, "b", -1, TAdmission::AtAddressCap},
  };
  for (const auto& c : cases) {
    web::TSessionSettings config = Config(c.maxSessions, c.maxPerAddress);
    web::TSessionList list{config};
    const auto start = TSession::Clock::now();
    // The newcomer's page came first: a page counts for nothing until its first event.
    auto newcomer = list.Create(c.newcomer).session;
    std::vector<std::shared_ptr<TSession>> made;
    for (const auto& set : c.sessions) made.push_back(Make(list, set, start));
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
      EXPECT_EQ(web::Metrics().madeRoom[kind], before[kind] + 1) << c.name;
    }
    list.EndAll();
  }
}

TEST_F(SessionListTest, APageIsRefusedOnlyWhenNoRoomCouldBeMadeAtItsFirstEvent) {
  web::TSessionSettings config = Config(2, 2);
  web::TSessionList list{config};
  const auto start = TSession::Clock::now();
  auto anonymous = Make(list, {"a", TSessionKind::Anonymous, 1s}, start);
  auto loggedIn = Make(list, {"a", TSessionKind::LoggedIn, 2s}, start);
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
  const auto start = TSession::Clock::now();
  using Kinds = std::array<std::size_t, static_cast<unsigned>(TSessionKind::Count)>;
  // Unproven, anonymous, logged in, closing.
  auto page = list.Create("a").session;
  auto anonymous = Make(list, {"a", TSessionKind::Anonymous, 1s}, start);
  auto loggedIn = Make(list, {"a", TSessionKind::LoggedIn, 1s}, start);
  auto closing = Make(list, {"a", TSessionKind::Closing, 1s}, start);
  EXPECT_EQ(list.Kinds(), (Kinds{1, 1, 1, 1}));
  EXPECT_EQ(list.Live(), 2u);
  // A page made again with its login (its state sealed in the browser) is someone's from its first event.
  list.LoggedIn(*page);
  EXPECT_EQ(list.Prove(*page), TAdmission::Admitted);
  EXPECT_EQ(page->State(), TSession::TState::LoggedIn);
  list.End(loggedIn, web::TEndReason::Idle);
  list.NoticeClose(anonymous, start);
  EXPECT_EQ(list.Kinds(), (Kinds{0, 0, 1, 2}));
  list.EndAll();
  EXPECT_EQ(list.Kinds(), (Kinds{0, 0, 0, 0}));
}

}  // namespace
