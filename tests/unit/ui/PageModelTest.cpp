// The page model without any server: description, change lists and event checks.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ui/TUnimButton.h"
#include "ui/TUnimEdit.h"
#include "ui/TUnimFSCamera.h"
#include "ui/TUnimForm.h"
#include "ui/TUnimLabel.h"
#include "ui/TUnimTabPanel.h"
#include "ui/TUnimTabSheet.h"

namespace {

namespace json = boost::json;

// A two-page form: enough to show ownership, parents, focus and camera requests.
class SmallForm : public ui::TUnimForm {
 public:
  SmallForm() : ui::TUnimForm("SmallForm", "Title", 320, 480) {
    // A null parent puts the control directly on the form, so Panel is described with parent
    // "SmallForm" and Name with "First". Parents are passed as pointers, so each must be created
    // before its children.
    panel = AddControl<ui::TUnimTabPanel>("Panel", nullptr, ui::TBounds{0, 0, 320, 480});
    first = AddControl<ui::TUnimTabSheet>("First", panel, ui::TBounds{0, 0, 312, 425}, "One", true, true);
    name = AddControl<ui::TUnimEdit>("Name", first, ui::TBounds{1, 2, 3, 4}, ui::TEditSettings{.text = "Type"});
    // Second starts with its tab hidden. The click handler reveals the tab but leaves Enabled
    // alone, which is why the camera test enables the page itself.
    second = AddControl<ui::TUnimTabSheet>("Second", panel, ui::TBounds{0, 0, 312, 425}, "Two", false, false);
    camera = AddControl<ui::TUnimFSCamera>("Camera", second, ui::TBounds{0, 0, 312, 177}, ui::TCameraDefault::Back,
                                           true);
    go = AddControl<ui::TUnimButton>("Go", first, ui::TBounds{5, 6, 7, 8}, "Go");
    label = AddControl<ui::TUnimLabel>("Label", nullptr, ui::TBounds{9, 10, 11, 12}, "");
    panel->ActivePage(*first);
    // The caption is built from the edit's text at the time of the click, so a test must deliver
    // BrowserText before Fire. The tab is made visible before its page is focused and activated.
    On(*go, "click", [this] {
      ++clicks;
      label->Caption("Hello " + name->Text());
      second->TabVisible(true);
      second->SetFocus();
      panel->ActivePage(*second);
      camera->Start();
    });
    OnForm("show", [this] { first->SetFocus(); });
  }
  ui::TUnimTabPanel* panel;
  ui::TUnimTabSheet* first;
  ui::TUnimEdit* name;
  ui::TUnimTabSheet* second;
  ui::TUnimFSCamera* camera;
  ui::TUnimButton* go;
  ui::TUnimLabel* label;
  // Counts handler runs, so a test can prove that a refused event ran nothing.
  int clicks = 0;
};

TEST(PageDescription, ListsEveryControlInCreationOrderWithParentBoundsAndProps) {
  SmallForm form;
  const json::object page = form.PageDescription();
  EXPECT_EQ(page.at("form").at("caption"), "Title");
  EXPECT_EQ(page.at("form").at("events"), json::array({"show"}));
  const auto& controls = page.at("controls").as_array();
  std::vector<std::string> names;
  for (const auto& c : controls) names.emplace_back(c.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Panel", "First", "Name", "Second", "Camera", "Go", "Label"}));
  EXPECT_EQ(controls[0].at("parent"), "SmallForm");
  EXPECT_EQ(controls[2].at("parent"), "First");
  EXPECT_EQ(controls[2].at("left"), 1);
  EXPECT_EQ(controls[2].at("height"), 4);
  EXPECT_EQ(controls[0].at("props").at("activePage"), "First");
  EXPECT_EQ(controls[4].at("props").at("cameraDefault"), "back");
  EXPECT_EQ(controls[5].at("events"), json::array({"click"}));
  // Describing the page consumes what was pending: the first change list is empty.
  const auto changes = form.TakeChanges();
  EXPECT_TRUE(changes.at("changes").as_array().empty());
  // The show handler would set the focus, but it has only been registered: describing the page
  // does not run it.
  EXPECT_TRUE(changes.at("focus").is_null());
}

TEST(ChangeList, CarriesOnlyWhatChangedThenFocusAndCameraStart) {
  SmallForm form;
  // Takes up what the constructor set, so that the list checked below holds only the effects of
  // the click.
  form.PageDescription();
  form.BrowserText("Name", "Zoë 渡辺");
  form.Fire("Go", "click");
  const json::object changes = form.TakeChanges();
  // Entries follow creation order, not the order of the calls: the handler sets Label first and
  // Panel last, yet Panel leads. Name is absent because its text came from the browser.
  const json::array expected = {
      {{"name", "Panel"}, {"props", {{"activePage", "Second"}}}},
      {{"name", "Second"}, {"props", {{"tabVisible", true}}}},
      {{"name", "Label"}, {"props", {{"caption", "Hello Zoë 渡辺"}}}},
  };
  EXPECT_EQ(changes.at("changes"), expected);
  EXPECT_EQ(changes.at("focus"), "Second");
  // A camera start is a one-time request kept apart from the property changes; taking the list
  // clears it, as the second list shows.
  EXPECT_EQ(changes.at("camera"), json::array({{{"name", "Camera"}, {"action", "start"}}}));
  // Nothing changed since: the next list is empty, and the browser's own pick and text are never echoed.
  form.BrowserPage("Panel", "First");
  form.BrowserText("Name", "typed");
  const json::object next = form.TakeChanges();
  EXPECT_TRUE(next.at("changes").as_array().empty());
  EXPECT_TRUE(next.at("camera").as_array().empty());
}

TEST(ChangeList, ASetterThatKeepsTheValueIsNoChangeAndTheServersValueBeatsTheBrowsers) {
  SmallForm form;
  form.PageDescription();
  // Label was created with an empty caption, so this call must leave no entry; the single change
  // expected below belongs to Name.
  form.label->Caption("");
  form.BrowserText("Name", "from browser");
  // Browser text alone makes no entry, but a different value set afterwards by the server does,
  // and the entry carries the server's text.
  form.name->Text("from server");
  const auto changes = form.TakeChanges().at("changes").as_array();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (json::object{{"name", "Name"}, {"props", {{"text", "from server"}}}}));
  // Clearing a field the browser filled must reach the browser, though the server never set it.
  form.BrowserText("Name", "abc");
  // The model has to compare with the browser's "abc" here. Measured against the last text the
  // server sent, "from server", a browser edit could be missed in other sequences.
  form.name->Clear();
  EXPECT_EQ(form.TakeChanges().at("changes").as_array().size(), 1u);
}

TEST(Pages, APageTheUserPickedMakesTheHandlersPickAChangeAgain) {
  SmallForm form;
  form.PageDescription();
  form.Fire("Go", "click");
  // Drops the first click's changes; from here the browser and the model agree that Second is
  // active.
  form.TakeChanges();
  // The user went back to the first tab; the handler picking the second one must say so.
  form.BrowserPage("Panel", "First");
  EXPECT_TRUE(form.TakeChanges().at("changes").as_array().empty());
  // BrowserPage moved the model back to First, so choosing Second is a change again. Had the pick
  // not been recorded, the handler would set the value already held and the browser would stay on
  // First.
  form.Fire("Go", "click");
  EXPECT_EQ(form.TakeChanges().at("changes").as_array().at(0),
            (json::object{{"name", "Panel"}, {"props", {{"activePage", "Second"}}}}));
}

TEST(Pages, OnlyAnOpenPageOfThatPanelCanBePicked) {
  SmallForm form;
  // In order: a page whose tab is still hidden, a control that is not a page, a page named where a
  // panel is needed, an unknown panel and an unknown page.
  for (auto [panel, page] : {std::pair{"Panel", "Second"}, std::pair{"Panel", "Name"}, std::pair{"First", "First"},
                             std::pair{"Nope", "First"}, std::pair{"Panel", "Nope"}}) {
    EXPECT_THROW(form.BrowserPage(panel, page), ui::EInvalidEvent) << panel << " " << page;
  }
  // A refused pick must leave the active page as the constructor set it.
  EXPECT_EQ(form.panel->ActivePageName(), "First");
}

struct BadRequest {
  const char* control;
  const char* event;
};

TEST(Events, UnknownControlsEventsAndTextTargetsAreRefusedBeforeAnythingRuns) {
  SmallForm form;
  // Besides the unknown control, these name real targets with events they do not take: Go has only
  // a click, Label and the form have no click, and the camera's notice name is unknown.
  for (auto [control, event] : {BadRequest{"Nope", "click"}, BadRequest{"Go", "enter"}, BadRequest{"Label", "click"},
                                BadRequest{"SmallForm", "click"}, BadRequest{"Camera", "fs_camera_other"}}) {
    EXPECT_THROW(form.Fire(control, event), ui::EInvalidEvent) << control << " " << event;
  }
  // Go exists but holds no text, so it is refused just like the unknown name after it.
  EXPECT_THROW(form.BrowserText("Go", "x"), ui::EInvalidEvent);
  EXPECT_THROW(form.BrowserText("Nope", "x"), ui::EInvalidEvent);
  EXPECT_EQ(form.clicks, 0);
}

TEST(Events, CameraEventsAreAcceptedAndChangeNothing) {
  SmallForm form;
  form.PageDescription();
  // The camera's page is shown and enabled, so that a capture is taken too.
  form.Fire("Go", "click");
  // The click has already shown the tab and made Second active; enabling it is the remaining step.
  // The list taken next discards these changes and the camera start, so anything found later comes
  // from the notices.
  form.second->Enabled(true);
  form.TakeChanges();
  // SmallForm wires no camera handler, so these names are accepted without one and leave nothing
  // to report.
  for (const char* notice :
       {"fs_camera_getimage", "fs_camera_start", "fs_camera_stop", "fs_camera_error", "fs_camera_resize"}) {
    EXPECT_NO_THROW(form.Fire("Camera", notice));
  }
  const auto changes = form.TakeChanges();
  EXPECT_TRUE(changes.at("changes").as_array().empty());
  EXPECT_TRUE(changes.at("camera").as_array().empty());
}

}  // namespace
