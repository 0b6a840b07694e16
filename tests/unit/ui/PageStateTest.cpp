// A page's state saved from one form and put back into a fresh one: what it keeps, what it
// never holds (a password), and the states it refuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "ui/TUnimButton.h"
#include "ui/TUnimEdit.h"
#include "ui/TUnimForm.h"
#include "ui/TUnimLabel.h"
#include "ui/TUnimTabPanel.h"
#include "ui/TUnimTabSheet.h"

namespace {

namespace json = boost::json;

// A login page and a job page: a password, a kept field, a login and a tab revealed.
class LoginForm : public ui::TUnimForm {
 public:
  // Controls are numbered from 0 in the order they are added here: Panel 0, Login 1, User 2,
  // Password 3, up to Label 6. The refused states further down name controls by these numbers, so
  // a control added before Password would turn the case aimed at 3 into a test of something else.
  explicit LoginForm(bool extraControl = false) : ui::TUnimForm("LoginForm", "Title", 320, 480) {
    panel = AddControl<ui::TUnimTabPanel>("Panel", nullptr, ui::TBounds{0, 0, 320, 480});
    login = AddControl<ui::TUnimTabSheet>("Login", panel, ui::TBounds{}, "Login", true, true);
    user = AddControl<ui::TUnimEdit>("User", login, ui::TBounds{}, ui::TEditSettings{.text = "User Name"});
    password = AddControl<ui::TUnimEdit>("Password", login, ui::TBounds{}, ui::TEditSettings{.password = true});
    go = AddControl<ui::TUnimButton>("Go", login, ui::TBounds{}, "Login");
    job = AddControl<ui::TUnimTabSheet>("Job", panel, ui::TBounds{}, "Job", false, false);
    label = AddControl<ui::TUnimLabel>("Label", nullptr, ui::TBounds{}, "");
    if (extraControl) AddControl<ui::TUnimLabel>("Extra", nullptr, ui::TBounds{}, "");
    panel->ActivePage(*login);
    On(*go, "click", [this] {
      // A wrong password leaves before person, the label or the tabs are touched.
      if (password->Text() != "right") return ReportFailedLogin(user->Text());
      person = 17;
      label->Caption("Welcome " + user->Text());
      job->TabVisible(true);
      job->Enabled(true);
      panel->ActivePage(*job);
    }, {.throttled = true, .account = "User"});
    // Keep is called while person is still 0, yet a later save holds 17 and a restore writes it
    // back, so it works on the member itself and not on its value here. The order of the calls is
    // the order of the values under "f".
    Keep("person", person);
    Keep("customer", customer);
    // Drops what building the page recorded, so that a test sees only later changes.
    TakeChanges();
  }
  ui::TUnimTabPanel* panel;
  ui::TUnimTabSheet* login;
  ui::TUnimEdit* user;
  ui::TUnimEdit* password;
  ui::TUnimButton* go;
  ui::TUnimTabSheet* job;
  ui::TUnimLabel* label;
  std::int32_t person = 0;
  std::string customer;
};

// The form after a login with these texts.
json::value StateAfterLogin(const std::string& pass, LoginForm& form) {
  // The form to compare with must have the same controls, so this helper suits only forms made
  // without the extra one.
  LoginForm pristine;
  // Both texts go in before the click, whose handler reads them.
  form.BrowserText("User", "ann@example.com");
  form.BrowserText("Password", pass);
  form.Fire("Go", "click");
  // No handler sets customer, so it is in the state after a failed login too.
  form.customer = "Acme";
  form.TakeChanges();
  return form.SaveState(pristine);
}

TEST(PageState, PutsBackTheControlsFieldsAndLoginButNeverThePassword) {
  LoginForm walked;
  json::value state = StateAfterLogin("right", walked);
  // Searching the whole text works only while no caption, name or other value on the form contains
  // "right".
  EXPECT_EQ(json::serialize(state).find("right"), std::string::npos) << json::serialize(state);

  LoginForm fresh;
  fresh.RestoreState(state);
  EXPECT_EQ(fresh.label->Caption(), "Welcome ann@example.com");
  EXPECT_EQ(fresh.panel->ActivePageName(), "Job");
  EXPECT_TRUE(fresh.job->TabVisible());
  EXPECT_EQ(fresh.user->Text(), "ann@example.com");
  // No click ran on this form: 17 can only have come from the state.
  EXPECT_EQ(fresh.person, 17);
  EXPECT_EQ(fresh.customer, "Acme");
  EXPECT_TRUE(fresh.LoggedIn());
  // The page still shows the password it typed: the one change tells it the server holds none.
  EXPECT_EQ(json::serialize(fresh.TakeChanges()["changes"]), R"([{"name":"Password","props":{"text":""}}])");
  // Saved again, the fresh form's state is the walked one's.
  EXPECT_EQ(fresh.SaveState(LoginForm()), state);
}

TEST(PageState, AFailedLoginLeavesNobodyLoggedIn) {
  LoginForm walked;
  json::value state = StateAfterLogin("wrong", walked);
  EXPECT_FALSE(walked.LoggedIn());
  EXPECT_FALSE(state.at("l").as_bool());
}

TEST(PageState, RefusesStatesOfAnotherShapeBeforeApplyingAny) {
  LoginForm walked;
  const json::value good = StateAfterLogin("right", walked);
  // Each use changes one entry of a good state, so a refusal can only be due to that entry. An
  // entry under "c" reads control, property, value.
  auto with = [&](std::string_view key, json::value value) {
    json::value changed = good;
    changed.as_object()[key] = std::move(value);
    return changed;
  };
  LoginForm other(true);
  // Valid for its own shape, with eight controls instead of seven.
  const json::value otherShape = other.SaveState(LoginForm(true));
  const struct {
    const char* name;
    json::value state;
  } cases[] = {
      {"another form's", otherShape},
      {"not an object", json::array{1, 2}},
      {"a control past the last", with("c", json::array{json::array{99, 0, "x"}})},
      {"a property past the kind's", with("c", json::array{json::array{0, 99, "x"}})},
      {"a password's text", with("c", json::array{json::array{3, 0, "secret"}})},
      {"a number field given text", with("f", json::array{"seventeen", "Acme"})},
      {"a field too few", with("f", json::array{17})},
  };
  for (const auto& c : cases) {
    LoginForm fresh;
    EXPECT_THROW(fresh.RestoreState(c.state), ui::EInvalidState) << c.name;
    // The untouched part of a changed state would still set the welcome caption or person 17, so a
    // restore that applied anything before refusing would show here.
    EXPECT_EQ(fresh.label->Caption(), "") << c.name;
    EXPECT_EQ(fresh.person, 0) << c.name;
  }
}

}  // namespace
