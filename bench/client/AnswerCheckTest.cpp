/*
 * Replays canned walks against the answer checks without a server, and checks how a walk's
 * description and accounts become steps. CheckPage fills a page state from the canned page; Walk
 * then takes step after step, passing each canned answer to CheckAnswer, so one state and one seq
 * counter run through a whole walk. The refusal tests spoil one answer of a good walk, or one
 * fragment of a good description, and look for the message that belongs to it. The steps come from
 * the file JOBIMAGES_WALK names, so the canned answers must keep to that file's order and
 * expectations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TAnswerCheck.h"
#include "TWalkPlan.h"

namespace bench {
namespace {

// The page as the server describes it, cut to the controls a walk looks at.
constexpr const char* kPage =
    R"(<html><script type="application/json" id="boot">{"session":"0123456789abcdef0123456789abcdef",)"
    R"("endpoints":{"event":"/m/event","camera":"/m/camera","close":"/m/close"},"page":{"controls":[)"
    R"({"name":"UnimTabController","props":{"activePage":"UnimTabLogin"}},)"
    R"({"name":"UnimTabLogin","props":{"tabVisible":true}},)"
    R"({"name":"UniUserName","props":{"text":"User Name","visible":true}},)"
    R"({"name":"UniEPassword","props":{"text":"","visible":true}},)"
    R"({"name":"UniBLogin","props":{"caption":"Login"}},)"
    R"({"name":"UnimPictures","props":{"tabVisible":false}},)"
    R"({"name":"UnimFSCamera1","props":{}},)"
    R"({"name":"UnimTabJob","props":{"tabVisible":false}},)"
    R"({"name":"UnimEditJobno","props":{"text":"Enter Job Number"}},)"
    R"({"name":"UnimButJob","props":{"caption":"Validate Job #"}},)"
    R"({"name":"UnimEditCustomer","props":{"text":"","visible":false}},)"
    R"({"name":"UnimButCustomer","props":{"visible":false}},)"
    R"({"name":"UniLabelWelcome","props":{"caption":""}}]}}</script></html>)";

// Both arguments are pasted in as raw JSON: changes must be a whole array, while extra goes
// between the brackets of the camera list, so leaving it out gives an empty list. Answer(3, "[]")
// makes {"seq":3,"changes":[],"focus":null,"camera":[],"error":null}.
std::string Answer(int seq, const std::string& changes, const std::string& extra = "") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"changes":)" + changes + R"(,"focus":null,"camera":[)" + extra +
         R"(],"error":null})";
}

// An entry for the answer's camera list. The check wants both the name and the action "start" in
// the same entry, so changing either here makes the confirm step fail.
const std::string kStart = R"({"name":"UnimFSCamera1","action":"start"})";

// What the server answers to each event of a first walk with the demo account.
std::vector<std::string> FirstWalkAnswers() {
  // The answer at index i carries seq i + 1, because Walk raises its counter before each check. A
  // refusal case for step 3 therefore has to build its answer with seq 4 if it is to get past the
  // seq check.
  return {
      Answer(1, "[]"),
      Answer(2, R"([{"name":"UniUserName","props":{"text":""}}])"),
      Answer(3, "[]"),
      Answer(4, R"([{"name":"UnimTabJob","props":{"tabVisible":true}},)"
                R"({"name":"UnimTabController","props":{"activePage":"UnimTabJob"}},)"
                R"({"name":"UniLabelWelcome","props":{"caption":"Welcome Back Maria Lopez"}}])"),
      Answer(5, R"([{"name":"UnimEditJobno","props":{"text":""}}])"),
      Answer(6, R"([{"name":"UnimEditCustomer","props":{"text":"Northwind Freight Ltd","visible":true}},)"
                R"({"name":"UnimButCustomer","props":{"visible":true}}])"),
      Answer(7, R"([{"name":"UnimTabController","props":{"activePage":"UnimPictures"}}])", kStart),
      Answer(8, "[]"),
  };
}

// One canned reply. The status is kept beside the body because some refusals, such as the 503, are
// decided before the body is parsed.
struct TAnswered {
  unsigned status = 200;
  std::string body;
};

// Checks steps against answers as the load client does; the first problem, labelled.
std::string Walk(const std::vector<TStep>& steps, const std::vector<TAnswered>& answers, TPageState& state,
                 std::int64_t& seq) {
  // Answers are taken by the step's index, so there must be at least as many answers as steps.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // This goes before CheckAnswer so that the changes in the answer land on top of whatever it
    // puts into the state.
    ShowTyped(steps[i], state);
    // The counter belongs to the caller and is raised first: starting from 0, the first answer
    // must carry seq 1, and after eight steps it stands at 8, ready for a second walk to go on
    // with 9.
    std::string problem = CheckAnswer(answers[i].status, answers[i].body, ++seq, steps[i].check, state);
    if (!problem.empty()) return steps[i].label + ": " + problem;
  }
  return {};
}

// The walk every client reads, with the demo account the answers above were made for.
const TWalkPlan& Plan() {
  // Loaded on first use and then shared by the tests, which only read it.
  static const TWalkPlan plan = TWalkPlan::Load(JOBIMAGES_WALK);
  return plan;
}

// The tests pair a first walk (false) with eight canned answers and a repeated one (true) with
// seven.
std::vector<TStep> DemoWalk(bool again) { return Plan().WalkSteps(Plan().Account("demo"), again); }

std::vector<TAnswered> Statuses200(const std::vector<std::string>& bodies) {
  std::vector<TAnswered> answers;
  for (const std::string& b : bodies) answers.push_back({200, b});
  return answers;
}

// Expectations are compared with the state gathered so far, not with the latest answer alone. That
// is why the second walk passes although answer 13 changes nothing: the customer set by answer 6
// is still in the state.
TEST(AnswerCheck, AcceptsAWalkAnsweredAsThePageIsAndASecondOneCarryingOnlyWhatChanged) {
  TBoot boot;
  TPageState state;
  ASSERT_EQ(CheckPage(200, kPage, boot, state), "");
  EXPECT_EQ(boot.session, "0123456789abcdef0123456789abcdef");
  std::int64_t seq = 0;
  ASSERT_EQ(Walk(DemoWalk(false), Statuses200(FirstWalkAnswers()), state, seq), "");

  // Walking again from the login tab: greeting and customer are unchanged, so not sent again.
  std::vector<std::string> again{
      Answer(9, R"([{"name":"UniUserName","props":{"text":""}}])"),
      Answer(10, R"([{"name":"UniEPassword","props":{"text":""}}])"),
      Answer(11, R"([{"name":"UnimTabController","props":{"activePage":"UnimTabJob"}}])"),
      Answer(12, R"([{"name":"UnimEditJobno","props":{"text":""}}])"),
      Answer(13, "[]"),
      Answer(14, R"([{"name":"UnimTabController","props":{"activePage":"UnimPictures"}}])", kStart),
      Answer(15, "[]"),
  };
  // The same state and seq must be handed on here. A fresh counter would expect seq 1 and refuse
  // answer 9, and a fresh state would lack the greeting and customer that are not sent again.
  EXPECT_EQ(Walk(DemoWalk(true), Statuses200(again), state, seq), "");
}

// In each case, step is the zero-based index of the answer to replace, and problem is a part of
// the message that Walk must return.
TEST(AnswerCheck, RefusesTheFirstAnswerThatIsNotWhatTheBrowserExpects) {
  struct TCase {
    const char* what;
    std::size_t step;
    TAnswered answer;
    const char* problem;
  };
  // A failed login leaves the tabs unchanged as well, yet the message must be about the greeting.
  // This relies on the greeting being the login click's first expectation, since checking stops at
  // the first mismatch.
  const std::vector<TCase> cases{
      {"a wrong greeting", 3,
       {200, Answer(4, R"([{"name":"UnimTabController","props":{"activePage":"UnimTabJob"}},)"
                       R"({"name":"UnimTabJob","props":{"tabVisible":true}},)"
                       R"({"name":"UniLabelWelcome","props":{"caption":"Welcome Back Ann Archer"}}])")},
       "login click: UniLabelWelcome.caption shows \"Welcome Back Ann Archer\""},
      {"a failed login", 3,
       {200, Answer(4, R"([{"name":"UniLabelWelcome","props":{"caption":"Login Failed"}}])")},
       "login click: UniLabelWelcome.caption shows \"Login Failed\""},
      {"a job without its customer", 5,
       {200, Answer(6, R"([{"name":"UnimButJob","props":{"caption":"Invalid Job#"}}])")},
       "validate job: UnimEditCustomer.text shows \"\""},
      {"a confirmation that starts no camera", 6,
       {200, Answer(7, R"([{"name":"UnimTabController","props":{"activePage":"UnimPictures"}}])")},
       "confirm customer: the answer does not start the camera UnimFSCamera1"},
      {"an error answer", 1,
       {200, R"({"seq":2,"changes":[],"focus":null,"camera":[],"error":"Server unavailable, please try later."})"},
       "user focus: the answer reports an error: \"Server unavailable, please try later.\""},
      {"a 503", 1, {503, "Server unavailable, please try later"}, "user focus: HTTP 503 where 200 was expected"},
      {"an out-of-order refusal", 2,
       {409, R"({"error":"out-of-order","expected":2})"}, "password focus: HTTP 409"},
      {"an answer for another event", 2, {200, Answer(2, "[]")}, "password focus: the answer is for seq 2, not 3"},
      {"a change to a control the page has not", 2,
       {200, Answer(3, R"([{"name":"Nothing","props":{"text":""}}])")}, "the answer's change list is malformed"},
      {"no JSON at all", 0, {200, "<html>"}, "show: the answer is not a JSON object"},
  };
  for (const TCase& c : cases) {
    std::vector<TAnswered> answers = Statuses200(FirstWalkAnswers());
    // The answers before this one stay good, so the walk gets as far as the spoilt step; those
    // after it are not reached once the problem is found. With step 5, seq 1 to 5 pass and seq 6
    // is refused.
    answers[c.step] = c.answer;
    TBoot boot;
    TPageState state;
    ASSERT_EQ(CheckPage(200, kPage, boot, state), "");
    std::int64_t seq = 0;
    std::string problem = Walk(DemoWalk(false), answers, state, seq);
    // A search rather than an equality, so a case may give only the telling part: "password focus:
    // HTTP 409" also matches the longer text that names the expected status.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
  }
}

TEST(AnswerCheck, RefusesAPageWithoutASessionToWalk) {
  struct TCase {
    unsigned status;
    std::string body;
    const char* problem;
  };
  // CheckPage looks at the status, the boot document, the session and the page description in that
  // order, and each body gets past the checks before the one it is meant to fail. The last one
  // needs its session "ab" for this reason.
  const std::vector<TCase> cases{
      {503, "Server unavailable, please try later", "HTTP 503 where 200 was expected"},
      {200, "<html>no boot</html>", "the page has no boot document"},
      {200, R"(<script type="application/json" id="boot">{"page":{"controls":[]}}</script>)",
       "the boot document has no session"},
      {200, R"(<script type="application/json" id="boot">{"session":"ab","page":{}}</script>)",
       "the boot document has no page description"},
  };
  for (const TCase& c : cases) {
    TBoot boot;
    TPageState state;
    // Here the whole message must match, unlike in the walk cases, because no step label is put
    // before it.
    EXPECT_EQ(CheckPage(c.status, c.body, boot, state), c.problem) << c.body;
  }
  EXPECT_EQ(CheckClose(204), "");
  EXPECT_EQ(CheckClose(404), "HTTP 404 where 204 was expected");
}

TEST(WalkPlan, ACrowdAccountLogsInAsItselfAndAStayingSessionSendsWhatWasTypedWithItsLogin) {
  TAccount base = Plan().Account("demo");
  TAccount crowd = Plan().Crowd(17, base);
  // The number 17 goes into the user, password and name, while the job and customer are taken over
  // from the base account.
  EXPECT_EQ(std::vector<std::string>({crowd.user, crowd.password, crowd.name, crowd.job, crowd.customer}),
            std::vector<std::string>({"crowd17@example.com", "crowd17", "Crowd 17", base.job, base.customer}));

  std::vector<TStep> login = Plan().LoginSteps(crowd);
  // An assertion that ends the test, because the lines below index both steps.
  ASSERT_EQ(login.size(), 2u);
  EXPECT_EQ(login[0].event, "show");
  EXPECT_EQ(login[1].control, "UniBLogin");
  // The user name typed at the focus step left out goes with the click.
  EXPECT_EQ(login[1].texts, (boost::json::object{{"UniUserName", "crowd17@example.com"}, {"UniEPassword", "crowd17"}}));
  EXPECT_EQ(login[1].check.shows.front().value, "Welcome Back Crowd 17");
}

TEST(WalkPlan, RefusesADescriptionThatWouldCheckLessThanItSays) {
  // A small walk that is whole; each case spoils one thing in it.
  const std::string good =
      R"({"controls":{"form":"F","field":"E"},"texts":{"hello":"Hi "},"loginOnly":["show"],)"
      R"("accounts":{"demo":{"user":"u","password":"p","job":"1","name":"N","customer":"C"}},)"
      R"("crowd":{"user":"c{k}","password":"c{k}","first":"C","last":"{k}"},)"
      R"("steps":[{"label":"show","control":"form","event":"show","shows":[["field","text","{hello}{name}"]]}]})";
  // Shows that the unspoilt description parses and that its placeholders are filled: {hello} gives
  // "Hi " and {name} gives "Ann". Without this, a case could be refused for a fault in the base
  // text instead of the one it puts in.
  ASSERT_EQ(TWalkPlan::Parse(good).WalkSteps({.name = "Ann"}, false).front().check.shows.front().value, "Hi Ann");
  struct TCase {
    std::string from, to, problem;
  };
  const std::vector<TCase> cases{
      {R"("control":"form")", R"("control":"button")", "no control has the role 'button'"},
      {"{hello}", "{hullo}", "unknown {hullo}"},
      {R"(["field","text")", R"(["field")", "is not [role, property, value]"},
      {R"("event":"show")", R"("event":"show","endpoint":"photo")", "unknown endpoint 'photo'"},
      {R"("loginOnly":["show"])", R"("loginOnly":["login"])", "loginOnly names a step the walk has not"},
      {R"("last":"{k}")", R"("last":"{n}")", "knows only {k}"},
      {R"("demo":)", R"("demos":)", "no account 'demo'"},
  };
  for (const TCase& c : cases) {
    std::string spoilt = good;
    // If the base text is edited so that a fragment no longer occurs, the test stops here with its
    // name; replace would otherwise throw for a position outside the string.
    ASSERT_NE(spoilt.find(c.from), std::string::npos) << c.from;
    spoilt.replace(spoilt.find(c.from), c.from.size(), c.to);
    try {
      TWalkPlan::Parse(spoilt);
      // Reached only when Parse accepts the spoilt text, which is itself the failure.
      ADD_FAILURE() << "taken: " << c.to;
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught, so the type is part of what is tested: a
      // std::invalid_argument, for one, would leave the loop and fail the test.
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace bench
