// The job images workflow end to end in-process: the real form, the real ODBC path,
// a small fixture database. Every case runs on each database the program supports.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FixtureDatabase.h"
#include "rtl/SysUtils.h"
#include "TMainmForm.h"
#include "TdsServer.h"

namespace {

namespace json = boost::json;
using test_support::FixtureDatabase;
using test_support::TdsServer;

// A fixture database and how the program reaches it.
struct Target {
  // Both pointers belong to the target. Members are destroyed in reverse order, so the server
  // declared after the database goes first, while the database it was given the path of still
  // exists.
  std::unique_ptr<FixtureDatabase> database = std::make_unique<FixtureDatabase>();
  std::unique_ptr<TdsServer> tds;  // set when the database is reached as SQL Server
  // The server is built on the path of the same fixture database, so a test can alter the data
  // through database whichever way the form connects.
  data::TConnectionSettings Settings() const { return tds ? tds->settings() : database->settings(); }
};

// A parameter holds a recipe and not a finished database: make runs in SetUp, so each test gets a
// new database and cannot see what another one changed, such as a dropped table.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<Target>()> make;
};

// Test names show the database, not the bytes of the parameter.
[[maybe_unused]] void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

std::vector<Backend> Backends() {
  return {
      {"SQLite", [] { return std::make_unique<Target>(); }},
      {"SqlServerOverTds",
       [] {
         // The database has to exist before the server, which takes its path. Once tds is set,
         // Settings() hands out the server's settings in place of the file's.
         auto target = std::make_unique<Target>();
         target->tds = std::make_unique<TdsServer>(target->database->path().string());
         return target;
       }},
  };
}

// Each test starts with a form that has described its page and handled show, but where nobody has
// logged in. Tests that need the untouched state build a second form on the same target.
class Workflow : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    target = GetParam().make();
    form = std::make_unique<TMainmForm>(target->Settings());
    form->PageDescription();
    // The changes that show makes, the focus on the login tab among them, are taken and dropped
    // here, so the first Fire of a test reports only its own.
    Fire("MainmForm", "show");
  }

  // Delivers one browser event as the host does: the whole request checked, then the picked
  // pages, the typed texts and the event.
  json::object Fire(const std::string& control, const std::string& event,
                    const ui::TUnimForm::TNamedValues& texts = {}, const ui::TUnimForm::TNamedValues& pages = {}) {
    // The check comes before anything is delivered, so a request it throws on leaves pages and
    // texts as they were. Texts must arrive before the event, because the handlers read the
    // fields: a job click looks up what was just typed.
    form->CheckRequest(control, event, texts, pages);
    for (const auto& [panel, page] : pages) form->BrowserPage(panel, page);
    for (const auto& [field, text] : texts) form->BrowserText(field, text);
    form->Fire(control, event);
    return form->TakeChanges();
  }

  // From the login tab, which the worker picks again for a later login.
  json::object Login(const std::string& user, const std::string& password) {
    // A successful login leaves the form on UnimTabJob. Picking UnimTabLogin first makes the
    // handler's move back to UnimTabJob a change again, which the test of a later login looks for.
    return Fire("UniBLogin", "click", {{"UniUserName", user}, {"UniEPassword", password}},
                {{"UnimTabController", "UnimTabLogin"}});
  }

  json::object Validate(const std::string& job) { return Fire("UnimButJob", "click", {{"UnimEditJobno", job}}); }

  // Runs an event that must fail; the change list after it holds what the handler did first.
  template <class E>
  json::object FireFailing(const std::string& control, const std::string& event, const std::string& message,
                           const ui::TUnimForm::TNamedValues& texts = {}) {
    // Only E is caught. An exception of another type leaves this method and fails the test, so the
    // type of the error is checked as well as its text.
    try {
      Fire(control, event, texts);
      ADD_FAILURE() << control << " " << event << " did not fail";
    } catch (const E& e) {
      // An empty message accepts any text; otherwise it needs to be just a part of what().
      if (!message.empty()) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      }
    }
    // Fire threw before reaching its own TakeChanges, so the changes made up to the failure are
    // still waiting. Taking them here also keeps them out of the next event's result.
    return form->TakeChanges();
  }

  // The form is declared after the target and so is destroyed before it, while the database it
  // connects to still exists.
  std::unique_ptr<Target> target;
  std::unique_ptr<TMainmForm> form;
};

// An empty object means that the control reported no change, so tests can compare with it to show
// that a control was left alone. A property set to an empty text is still listed, as {"text", ""}.
json::value Props(const json::object& changes, const std::string& control) {
  for (const auto& c : changes.at("changes").as_array())
    if (c.at("name").as_string() == control) return c.at("props");
  return json::object();
}

TEST_P(Workflow, AFreshPageShowsOnlyTheLoginTabWithItsInitialTexts) {
  // The fixture's own form has already handled show, so the initial state is read from a new one.
  TMainmForm fresh(target->Settings());
  const json::object page = fresh.PageDescription();
  std::map<std::string, json::value> props;
  // The map sorts by name and would lose the order of the controls, so that is kept apart.
  // Comparing the whole list makes an added, missing or moved control fail the test.
  std::vector<std::string> order;
  for (const auto& c : page.at("controls").as_array()) {
    order.emplace_back(c.at("name").as_string());
    props[order.back()] = c.at("props");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"UnimTabController", "UnimTabLogin", "UniUserName", "UniEPassword",
                                             "UniBLogin", "UnimPictures", "UnimFSCamera1", "UnimTabJob",
                                             "UnimEditJobno", "UnimButJob", "UnimEditCustomer", "UnimButCustomer",
                                             "UniLabelWelcome"}));
  EXPECT_EQ(page.at("form").at("caption"), "Job Images");
  EXPECT_EQ(props["UnimTabController"].at("activePage"), "UnimTabLogin");
  EXPECT_EQ(props["UnimTabLogin"].at("tabVisible"), true);
  for (const char* hidden : {"UnimPictures", "UnimTabJob"}) {
    EXPECT_EQ(props[hidden].at("tabVisible"), false) << hidden;
    EXPECT_EQ(props[hidden].at("enabled"), false) << hidden;
  }
  EXPECT_EQ(props["UniUserName"].at("text"), "User Name");
  EXPECT_EQ(props["UniEPassword"].at("text"), "");
  EXPECT_EQ(props["UniEPassword"].at("emptyText"), "Password");
  EXPECT_EQ(props["UniEPassword"].at("password"), true);
  EXPECT_EQ(props["UnimEditJobno"].at("text"), "Enter Job Number");
  EXPECT_EQ(props["UnimButJob"].at("caption"), "Validate Job #");
  EXPECT_EQ(props["UnimEditCustomer"].at("visible"), false);
  EXPECT_EQ(props["UnimButCustomer"].at("visible"), false);
  EXPECT_EQ(props["UnimButCustomer"].at("caption"), "Confirm Customer");
  EXPECT_EQ(props["UniLabelWelcome"].at("caption"), "");
  EXPECT_EQ(props["UnimFSCamera1"].at("cameraDefault"), "back");
  EXPECT_EQ(props["UnimFSCamera1"].at("getImageOnClick"), true);
  // Describing the page must not open the connection; the form connects later, when a lookup needs
  // it.
  EXPECT_FALSE(fresh.UniConnection->Connected());
}

TEST_P(Workflow, TheLookupsRunApartOnlyWhenTheDatabaseIsReachedOverANetwork) {
  TMainmForm fresh(target->Settings());
  // The same form gives a different answer for each backend: true for SqlServerOverTds, where tds
  // is set, and false for SQLite.
  bool networked = target->tds != nullptr;
  for (const char* control : {"UniBLogin", "UnimButJob"}) {
    EXPECT_EQ(fresh.TraitsOf(control, "click").waitsOnDatabase, networked) << control;
  }
  // Unlike waitsOnDatabase, the login's throttling does not depend on the backend.
  EXPECT_TRUE(fresh.TraitsOf("UniBLogin", "click").throttled);
  EXPECT_FALSE(fresh.TraitsOf("UnimButCustomer", "click").waitsOnDatabase);
}

TEST_P(Workflow, ShowFocusesTheLoginPageAndFocusClearsTheFields) {
  // SetUp discards what show changes, so the focus is checked on a new form. The Fire calls below
  // go to the fixture's form.
  TMainmForm fresh(target->Settings());
  fresh.PageDescription();
  fresh.Fire("MainmForm", "show");
  EXPECT_EQ(fresh.TakeChanges().at("focus"), "UnimTabLogin");
  EXPECT_EQ(Props(Fire("UniUserName", "enter"), "UniUserName"), (json::object{{"text", ""}}));
  // Returning to a field discards what was typed in it.
  EXPECT_EQ(Props(Fire("UniEPassword", "enter", {{"UniEPassword", "typed"}}), "UniEPassword"),
            (json::object{{"text", ""}}));
}

TEST_P(Workflow, ALoginWithOneRowGreetsTheWorkerAndOpensTheJobPage) {
  const json::object changes = Login("ann@example.com", "secret1");
  EXPECT_EQ(Props(changes, "UniLabelWelcome"), (json::object{{"caption", "Welcome Back Ann Archer"}}));
  EXPECT_EQ(Props(changes, "UnimTabJob"), (json::object{{"tabVisible", true}, {"enabled", true}}));
  EXPECT_EQ(Props(changes, "UnimTabController"), (json::object{{"activePage", "UnimTabJob"}}));
  EXPECT_EQ(changes.at("focus"), "UnimTabJob");
  // Together with the three checks above, the count proves that nothing else changed: the login
  // tab and its fields are not in the list.
  EXPECT_EQ(changes.at("changes").as_array().size(), 3u);
  EXPECT_EQ(form->respperson, 1);
  EXPECT_EQ(form->SCLocation, 10);
  // A login that succeeds closes its lookup; one that fails leaves it open, as the failure test
  // below expects.
  EXPECT_FALSE(form->UniQueryGeneral->Active());
}

// In the failure test the third field holds the reason for the case, printed when a check fails,
// and not an expected greeting.
struct Greeting {
  std::string user, password, greeting;
};

TEST_P(Workflow, TheGreetingIsTheNameAsStoredWhateverItsScript) {
  // All these logins run on one form. Each greeting differs from the one before, so each shows up
  // as a change of the caption.
  for (const auto& [user, password, greeting] :
       {Greeting{"zoe@example.com", "secret4", "Welcome Back Zoë Ångström"},
        Greeting{"ken@example.com", "secret5", "Welcome Back 渡辺 健"},
        // A NULL first name reads as empty: one space, then the last name.
        Greeting{"cy@example.com", "secret3", "Welcome Back  Cole"},
        // An untouched form sends its initial texts, which is a login when such a row exists.
        Greeting{"User Name", "", "Welcome Back Default User"}}) {
    EXPECT_EQ(Props(Login(user, password), "UniLabelWelcome"), (json::object{{"caption", greeting}})) << user;
  }
}

TEST_P(Workflow, ALoginWithoutExactlyOneRowFailsAndChangesNothingElse) {
  for (const auto& [user, password, why] : {
           Greeting{"ann@example.com", "wrong", "wrong password"},
           Greeting{"bob@example.com", "secret2", "two location links"},
           Greeting{"nolink@example.com", "secret7", "no location link"},
           Greeting{"ann@example.com ", "secret1", "user name sent exactly as typed"},
           // Parameters are bound: a quote cannot widen the statement.
           Greeting{"' or 1=1 --", "x", "quote in the user name"},
           Greeting{"x", "' or '1'='1", "quote in the password"},
       }) {
    // A new form for each case keeps respperson at its initial 0 and the label empty. On a shared
    // form the second "Login Failed" would replace the same text and no change would be there to
    // compare.
    TMainmForm fresh(target->Settings());
    fresh.PageDescription();
    fresh.BrowserText("UniUserName", user);
    fresh.BrowserText("UniEPassword", password);
    fresh.Fire("UniBLogin", "click");
    const json::object changes = fresh.TakeChanges();
    // A failed login is an ordinary outcome, not an exception. The whole array is compared, so
    // opening the job tab or moving the active page would fail here.
    EXPECT_EQ(changes.at("changes"), (json::array{{{"name", "UniLabelWelcome"},
                                                   {"props", {{"caption", "Login Failed"}}}}}))
        << why;
    EXPECT_TRUE(changes.at("focus").is_null()) << why;
    EXPECT_EQ(fresh.respperson, 0) << why;
    // The lookup stays open with its result until the next attempt.
    EXPECT_TRUE(fresh.UniQueryGeneral->Active()) << why;
  }
}

TEST_P(Workflow, ALaterLoginReusesTheConnectionAndAFailedOneOnlyReplacesTheGreeting) {
  Login("ann@example.com", "secret1");
  // The worker went back to the login tab to log in as someone else.
  const json::object second = Login("zoe@example.com", "secret4");
  EXPECT_EQ(Props(second, "UniLabelWelcome"), (json::object{{"caption", "Welcome Back Zoë Ångström"}}));
  EXPECT_EQ(Props(second, "UnimTabController"), (json::object{{"activePage", "UnimTabJob"}}));
  EXPECT_EQ(second.at("focus"), "UnimTabJob");
  // The ids follow the latest successful login: 1 and 10 for the first worker, now 4 and 40.
  EXPECT_EQ(form->respperson, 4);
  EXPECT_EQ(form->SCLocation, 40);
  const json::object failed = Login("zoe@example.com", "nope");
  EXPECT_EQ(failed.at("changes"), (json::array{{{"name", "UniLabelWelcome"}, {"props", {{"caption", "Login Failed"}}}}}));
  // The failed attempt does not log the worker out: the person from the login before it stays
  // recorded.
  EXPECT_EQ(form->respperson, 4);
  // Three logins, the failed one included, have used a single connection.
  EXPECT_EQ(form->UniConnection->ConnectCount(), 1);
}

struct JobCase {
  std::string typed;
  std::string customer;  // empty: no single row
};

TEST_P(Workflow, ValidatingAJobShowsItsCustomerOrSaysInvalid) {
  Login("ann@example.com", "secret1");
  // $1F and 0x1F are both 1 * 16 + 15 = 31 and find the same customer. A leading space is
  // accepted, a minus sign reaches the lookup as a negative number, and 2147483647 is the largest
  // signed 32-bit value.
  for (const auto& [typed, customer] : {
           JobCase{"5", "Acme Haulage Ltd"}, JobCase{"$1F", "Hexadecimal Freight"},
           JobCase{"0x1F", "Hexadecimal Freight"}, JobCase{" 42", "Café Müller & Söhne"},
           JobCase{"2147483647", "Max Int Movers"}, JobCase{"-7", "Acme Haulage Ltd"},
           JobCase{"77", ""},   // the schedule's customer row is missing
           JobCase{"999", ""},  // no such schedule
       }) {
    // Start from the other look of the job page, so that every step shows as a change.
    Validate(customer.empty() ? "5" : "999");
    // Focus empties the job field and puts the button's caption back. For 77 the steps are: 5
    // shows the customer, focus clears the field, then 77 hides the customer and sets "Invalid
    // Job#". For 5, 999 has set that caption and focus has already undone it, so the button must
    // not appear among the changes.
    Fire("UnimEditJobno", "enter");
    const json::object changes = Validate(typed);
    if (!customer.empty()) {
      EXPECT_EQ(Props(changes, "UnimEditCustomer"), (json::object{{"text", customer}, {"visible", true}})) << typed;
      EXPECT_EQ(Props(changes, "UnimButCustomer"), (json::object{{"visible", true}})) << typed;
      EXPECT_TRUE(Props(changes, "UnimButJob").as_object().empty()) << typed;
    } else {
      EXPECT_EQ(Props(changes, "UnimButJob"), (json::object{{"caption", "Invalid Job#"}})) << typed;
      EXPECT_EQ(Props(changes, "UnimEditCustomer"), (json::object{{"text", ""}, {"visible", false}})) << typed;
      EXPECT_EQ(Props(changes, "UnimButCustomer"), (json::object{{"visible", false}})) << typed;
    }
    // The job lookup stays open with or without a customer, unlike the login's, which closes on
    // success.
    EXPECT_TRUE(form->UniQueryJob->Active()) << typed;
  }
}

TEST_P(Workflow, FocusAfterInvalidJobRestoresTheButtonAndEmptiesTheField) {
  Login("ann@example.com", "secret1");
  Validate("999");
  const json::object changes = Fire("UnimEditJobno", "enter", {{"UnimEditJobno", "999"}});
  EXPECT_EQ(Props(changes, "UnimEditJobno"), (json::object{{"text", ""}}));
  EXPECT_EQ(Props(changes, "UnimButJob"), (json::object{{"caption", "Validate Job #"}}));
  // Only the field and the button change; the customer controls stay as the invalid job left them.
  EXPECT_EQ(changes.at("changes").as_array().size(), 2u);
}

TEST_P(Workflow, AJobNumberThatDoesNotConvertEndsTheEventWithTheLookupClosed) {
  Login("ann@example.com", "secret1");
  Validate("5");
  // Each text breaks a different rule: words, a trailing space (a leading one is accepted),
  // nothing at all, and a hexadecimal number of nine digits, 16^8 = 4294967296, which needs 33
  // bits.
  for (const char* typed : {"Enter Job Number", "42 ", "", "$100000000"}) {
    const json::object changes = FireFailing<rtl::EConvertError>(
        "UnimButJob", "click", "'" + std::string(typed) + "' is not a valid integer value", {{"UnimEditJobno", typed}});
    EXPECT_TRUE(changes.at("changes").as_array().empty()) << typed;
    // Validate("5") left the lookup open, so the handler must close it before the conversion
    // throws. The customer shown for job 5 stays visible, because no control has been touched by
    // then.
    EXPECT_FALSE(form->UniQueryJob->Active()) << typed;
    EXPECT_TRUE(form->UnimEditCustomer->Visible()) << typed;
  }
}

TEST_P(Workflow, ConfirmingRecordsTheFieldsAsTheyStandAndStartsTheCamera) {
  Login("ann@example.com", "secret1");
  Validate("5");
  // The customer field is editable and the job field may change after validation.
  const json::object changes =
      Fire("UnimButCustomer", "click", {{"UnimEditCustomer", "Acme (north yard)"}, {"UnimEditJobno", "$1F"}});
  EXPECT_EQ(form->CustomerName, "Acme (north yard)");
  // $1F is 31. The number is converted from the field as sent with this click, not taken from job
  // 5, which was validated.
  EXPECT_EQ(form->Jobno, 31);
  EXPECT_EQ(Props(changes, "UnimPictures"), (json::object{{"tabVisible", true}, {"enabled", true}}));
  EXPECT_EQ(Props(changes, "UnimTabController"), (json::object{{"activePage", "UnimPictures"}}));
  EXPECT_TRUE(changes.at("focus").is_null());
  EXPECT_EQ(changes.at("camera"), (json::array{{{"name", "UnimFSCamera1"}, {"action", "start"}}}));
  // Confirming again, back on the job tab, records again and starts the camera again.
  const json::object again =
      Fire("UnimButCustomer", "click", {{"UnimEditCustomer", "Acme"}}, {{"UnimTabController", "UnimTabJob"}});
  // The second confirmation sends no job text, so the field still holds $1F. It picks UnimTabJob
  // because the first one had moved the form to UnimPictures.
  EXPECT_EQ(form->CustomerName, "Acme");
  EXPECT_EQ(again.at("camera").as_array().size(), 1u);
}

TEST_P(Workflow, ConfirmingAfterTheJobFieldWasClearedFailsAfterRecordingTheCustomer) {
  Login("ann@example.com", "secret1");
  Validate("5");
  // This empties the job field but leaves the customer's name in place, and the click below sends
  // no texts, so the handler finds a name and an empty number.
  const json::object focus = Fire("UnimEditJobno", "enter");
  EXPECT_TRUE(Props(focus, "UnimEditCustomer").as_object().empty());
  const json::object changes =
      FireFailing<rtl::EConvertError>("UnimButCustomer", "click", "'' is not a valid integer value");
  // The customer is recorded before the number is converted, so it survives the failure while
  // Jobno keeps its initial 0. Opening the pictures tab and starting the camera come after the
  // conversion and do not happen.
  EXPECT_EQ(form->CustomerName, "Acme Haulage Ltd");
  EXPECT_EQ(form->Jobno, 0);
  EXPECT_TRUE(changes.at("changes").as_array().empty());
  EXPECT_TRUE(changes.at("camera").as_array().empty());
  EXPECT_FALSE(form->UnimPictures->TabVisible());
}

TEST_P(Workflow, ADatabaseFailureEndsTheEventWithThePageAsItStood) {
  Login("ann@example.com", "secret1");
  Validate("5");
  // The table is dropped through the fixture, behind the form's back, after one lookup has worked.
  // The next one fails in the database, and the error has to name the table.
  target->database->Execute("DROP TABLE customer");
  const json::object changes =
      FireFailing<rtl::EDatabaseError>("UnimButJob", "click", "customer", {{"UnimEditJobno", "31"}});
  EXPECT_TRUE(changes.at("changes").as_array().empty());
  // The name found for job 5 is still shown: the handler changes no control before its lookup has
  // succeeded.
  EXPECT_EQ(form->UnimEditCustomer->Text(), "Acme Haulage Ltd");
  EXPECT_EQ(form->UnimButJob->Caption(), "Validate Job #");
  // The session goes on: the person lookup still works on the same connection.
  EXPECT_EQ(Props(Login("zoe@example.com", "secret4"), "UniLabelWelcome"),
            (json::object{{"caption", "Welcome Back Zoë Ångström"}}));
}

// Every TEST_P above runs once for each backend. The names become part of the test names, so they
// must be unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Databases, Workflow, ::testing::ValuesIn(Backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
