// What a request may name: only what the user can reach on the page as it stands. The real
// job images form over a small fixture database, driven as the host drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDatabase.h"
#include "ui/TKind.h"
#include "TMainmForm.h"

namespace {

namespace json = boost::json;
using Values = ui::TUnimForm::TNamedValues;

struct Request {
  std::string control;
  std::string event;
  Values texts = {};
  Values pages = {};
};

// As the host does: the whole request checked, then applied, a handler's error in the answer.
// The answer, or nothing when refused.
std::optional<std::string> Deliver(TMainmForm& form, const Request& r) {
  try {
    form.CheckRequest(r.control, r.event, r.texts, r.pages);
  } catch (const ui::EInvalidEvent&) {
    return std::nullopt;
  }
  for (const auto& [panel, page] : r.pages) form.BrowserPage(panel, page);
  for (const auto& [field, text] : r.texts) form.BrowserText(field, text);
  json::value error = nullptr;
  try {
    form.Fire(r.control, r.event);
  } catch (const rtl::Exception& e) {
    error = e.what();
  }
  json::object answer = form.TakeChanges();
  answer["error"] = std::move(error);
  return json::serialize(answer);
}

// How far the worker got before the request comes.
enum class Stage { Fresh, LoggedIn, Validated, Confirmed, JobPageDisabled };

const Request kLogin{"UniBLogin", "click", {{"UniUserName", "ann@example.com"}, {"UniEPassword", "secret1"}}};
const Request kValidate{"UnimButJob", "click", {{"UnimEditJobno", "5"}}};
const Request kConfirm{"UnimButCustomer", "click"};

void Reach(TMainmForm& form, Stage stage) {
  form.PageDescription();
  std::vector<Request> walk{{"MainmForm", "show"}};
  if (stage != Stage::Fresh) walk.push_back(kLogin);
  if (stage == Stage::Validated || stage == Stage::Confirmed) walk.push_back(kValidate);
  if (stage == Stage::Confirmed) walk.push_back(kConfirm);
  for (const auto& r : walk) ASSERT_TRUE(Deliver(form, r)) << r.control;
  // A handler may leave its page shown but inert; the browser then takes no input there.
  if (stage == Stage::JobPageDisabled) form.UnimTabJob->Enabled(false);
  form.TakeChanges();
}

struct Case {
  const char* why;
  Stage stage;
  Request request;
  bool accepted;
  const char* shows = "";  // in the answer when accepted; never anywhere on the page when refused
};

const Case kCases[] = {
    // A fresh page: only the login page is shown; the job and picture pages are hidden and disabled.
    {"fresh: a click on the job button with a job number", Stage::Fresh,
     {"UnimButJob", "click", {{"UnimEditJobno", "$1F"}}}, false, "Hexadecimal Freight"},
    {"fresh: a click on the confirm button", Stage::Fresh, {"UnimButCustomer", "click"}, false},
    {"fresh: a text for the job field beside an allowed event", Stage::Fresh,
     {"UniUserName", "enter", {{"UnimEditJobno", "$1F"}}}, false},
    {"fresh: a pick of the job page", Stage::Fresh,
     {"UniUserName", "enter", {}, {{"UnimTabController", "UnimTabJob"}}}, false},
    {"fresh: a pick of the job page with the click it would open", Stage::Fresh,
     {"UnimButJob", "click", {{"UnimEditJobno", "$1F"}}, {{"UnimTabController", "UnimTabJob"}}}, false,
     "Hexadecimal Freight"},
    {"fresh: a capture from the camera on its hidden page", Stage::Fresh, {"UnimFSCamera1", "fs_camera_getimage"},
     false},
    {"fresh: the camera's own notice, which the browser sends on drawing it", Stage::Fresh,
     {"UnimFSCamera1", "fs_camera_start"}, true},
    {"fresh: the form's show", Stage::Fresh, {"MainmForm", "show"}, true, R"("focus":"UnimTabLogin")"},
    {"fresh: an unknown control", Stage::Fresh, {"Nobody", "click"}, false},

    // After login the same are taken.
    {"logged in: a click on the job button with a job number", Stage::LoggedIn,
     {"UnimButJob", "click", {{"UnimEditJobno", "$1F"}}}, true, "Hexadecimal Freight"},
    {"logged in: a text for the job field", Stage::LoggedIn, {"UnimEditJobno", "enter", {{"UnimEditJobno", "$1F"}}},
     true},
    {"logged in: a pick of the job page", Stage::LoggedIn,
     {"UnimEditJobno", "enter", {}, {{"UnimTabController", "UnimTabJob"}}}, true},
    {"validated: a click on the confirm button", Stage::Validated, kConfirm, true, R"("action":"start")"},
    {"confirmed: a capture from the camera now shown", Stage::Confirmed, {"UnimFSCamera1", "fs_camera_getimage"},
     true},

    // A hidden control, itself shown on a shown page.
    {"hidden: the confirm button before a job is found", Stage::LoggedIn, kConfirm, false, R"("action":"start")"},
    {"hidden: the customer field before a job is found", Stage::LoggedIn,
     {"UnimButJob", "click", {{"UnimEditJobno", "$1F"}, {"UnimEditCustomer", "Someone Else"}}}, false,
     "Hexadecimal Freight"},
    // A disabled page, though shown.
    {"disabled: the job button on the inert job page", Stage::JobPageDisabled,
     {"UnimButJob", "click", {{"UnimEditJobno", "$1F"}}}, false, "Hexadecimal Freight"},
    {"disabled: a pick of the inert job page's tab", Stage::JobPageDisabled,
     {"MainmForm", "show", {}, {{"UnimTabController", "UnimTabJob"}}}, false},
    {"disabled: a pick of the hidden, disabled picture page", Stage::LoggedIn,
     {"UnimEditJobno", "enter", {}, {{"UnimTabController", "UnimPictures"}}}, false},

    // A page its panel does not show, unless the request picks it.
    {"not shown: the login page after login", Stage::LoggedIn,
     {"UniBLogin", "click", {{"UniUserName", "zoe@example.com"}, {"UniEPassword", "secret4"}}}, false, "Zoë"},
    {"logged in: a text typed on the login page before its tab was left", Stage::LoggedIn,
     {"UnimEditJobno", "enter", {{"UniUserName", "zoe@example.com"}}}, true},
    {"picked: the login page in the same request", Stage::LoggedIn,
     {"UniBLogin",
      "click",
      {{"UniUserName", "zoe@example.com"}, {"UniEPassword", "secret4"}},
      {{"UnimTabController", "UnimTabLogin"}}},
     true, "Welcome Back Zoë Ångström"},
    {"not shown: the confirm button behind the picture page", Stage::Confirmed, kConfirm, false,
     R"("action":"start")"},
    {"picked: the job page again to confirm again", Stage::Confirmed,
     {"UnimButCustomer", "click", {}, {{"UnimTabController", "UnimTabJob"}}}, true, R"("action":"start")"},

    // What a kind takes at all, whatever the page shows.
    {"a button takes no text", Stage::LoggedIn, {"UnimButJob", "click", {{"UnimButJob", "$1F"}}}, false},
    {"a button takes no focus event", Stage::LoggedIn, {"UnimButJob", "enter"}, false},
    {"a label takes no event", Stage::LoggedIn, {"UniLabelWelcome", "click"}, false},
    {"a button takes no camera notice", Stage::LoggedIn, {"UnimButJob", "fs_camera_start"}, false},
    {"a tab sheet takes no page", Stage::LoggedIn, {"MainmForm", "show", {}, {{"UnimTabJob", "UnimTabJob"}}},
     false},
};

class ReachTest : public ::testing::Test {
 protected:
  test_support::FixtureDatabase database;
};

TEST_F(ReachTest, ARequestIsTakenOnlyWhenTheUserCanReachAllItNames) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    TMainmForm form(database.settings());
    Reach(form, c.stage);
    const int connects = form.UniConnection->ConnectCount();
    const std::string customer = form.CustomerName;
    const auto answer = Deliver(form, c.request);
    EXPECT_EQ(answer.has_value(), c.accepted);
    if (answer) {
      EXPECT_NE(answer->find(c.shows), std::string::npos) << *answer;
      continue;
    }
    // Refused before anything ran: no handler changed the page, no text or page was taken.
    EXPECT_EQ(form.UniConnection->ConnectCount(), connects);
    const json::object after = form.TakeChanges();
    EXPECT_TRUE(after.at("changes").as_array().empty() && after.at("focus").is_null() &&
                after.at("camera").as_array().empty())
        << json::serialize(after);
    const std::string page = json::serialize(form.PageDescription());
    if (*c.shows) {
      EXPECT_EQ(page.find(c.shows), std::string::npos);
    }
    for (const auto& [field, text] : c.request.texts) EXPECT_EQ(page.find(text), std::string::npos) << field;
    EXPECT_EQ(form.CustomerName, customer);
  }
}

TEST_F(ReachTest, EveryControlOfThePageIsOfAKindTheBrowserIsToldAbout) {
  TMainmForm form(database.settings());
  const json::object kinds = ui::KindsJson();
  const json::object page = form.PageDescription();
  for (const auto& c : page.at("controls").as_array()) {
    const std::string_view kind = c.at("kind").as_string();
    ASSERT_TRUE(kinds.contains(kind)) << kind;
    // The browser sends only what the kind's table lists for it.
    const auto& listed = kinds.at(kind).at("events").as_array();
    for (const auto& event : c.at("events").as_array()) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), event), listed.end()) << c.at("name") << " " << event;
    }
  }
}

// A form whose constructor wires one handler, so that a wrong wiring shows as it is made.
class WiredForm : public ui::TUnimForm {
 public:
  explicit WiredForm(const std::function<void(WiredForm&)>& wire) : ui::TUnimForm("Wired", "Wired", 320, 480) {
    button = AddControl<ui::TUnimButton>("Button", nullptr, ui::TBounds{}, "Go");
    label = AddControl<ui::TUnimLabel>("Label", nullptr, ui::TBounds{}, "");
    camera = AddControl<ui::TUnimFSCamera>("Camera", nullptr, ui::TBounds{}, ui::TCameraDefault::Back, true);
    wire(*this);
  }
  void Wire(ui::TControl& control, std::string event) { On(control, std::move(event), [] {}); }
  void WireForm(std::string event) { OnForm(std::move(event), [] {}); }

  ui::TUnimButton* button;
  ui::TUnimLabel* label;
  ui::TUnimFSCamera* camera;
};

TEST(Wiring, AHandlerForAnEventTheKindDoesNotTakeIsRefusedAsItIsWired) {
  const struct {
    const char* why;
    std::function<void(WiredForm&)> wire;
    bool wired;
  } cases[] = {
      {"a button's click", [](WiredForm& f) { f.Wire(*f.button, "click"); }, true},
      {"a capture from the camera", [](WiredForm& f) { f.Wire(*f.camera, "fs_camera_getimage"); }, true},
      {"the form's show", [](WiredForm& f) { f.WireForm("show"); }, true},
      {"a focus event on a button", [](WiredForm& f) { f.Wire(*f.button, "enter"); }, false},
      {"a click on a label", [](WiredForm& f) { f.Wire(*f.label, "click"); }, false},
      {"a camera notice, which never runs", [](WiredForm& f) { f.Wire(*f.camera, "fs_camera_start"); }, false},
      {"a misspelt form event", [](WiredForm& f) { f.WireForm("shown"); }, false},
  };
  for (const auto& c : cases) {
    if (c.wired) {
      EXPECT_NO_THROW(WiredForm{c.wire}) << c.why;
    } else {
      EXPECT_THROW(WiredForm{c.wire}, ui::EInvalidWiring) << c.why;
    }
  }
}

// A control describing a property its kind does not declare: the browser would not know it.
class Probe : public ui::TControl {
 public:
  static inline const ui::TKind kKind{.name = "probe", .props = {"caption"}};
  Probe(ui::TUnimForm& form, std::string_view prop) : TControl(form, "Probe", kKind, nullptr, {}) { Init(prop, true); }
};

TEST(Wiring, APropertyTheKindDoesNotDeclareIsRefusedAsTheControlIsMade) {
  ui::TUnimForm form("Form", "Form", 320, 480);
  EXPECT_NO_THROW(Probe(form, "caption"));
  EXPECT_THROW(Probe(form, "colour"), ui::EInvalidWiring);
}

}  // namespace
