/*
 * Holds the shown page as the name of a tab sheet in the activePage property, not as a pointer.
 */
#include "ui/TUnimTabPanel.h"

#include "ui/TUnimTabSheet.h"

namespace ui {

const TKind TUnimTabPanel::kKind{
    .name = "tabpanel", .state = TBrowserState::Page, .props = {"activePage", "align"}, .stateProp = "activePage"};

TUnimTabPanel::TUnimTabPanel(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds)
    : TControl(owner, std::move(name), kKind, parent, bounds) {
  Init("activePage", nullptr);
  Init("align", "client");
}

std::string TUnimTabPanel::ActivePageName() const {
  const auto& v = Get("activePage");
  // Null, the value given at construction, is not a string and so reads as an empty name.
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

void TUnimTabPanel::ActivePage(const TUnimTabSheet& page) { Set("activePage", boost::json::string(page.Name())); }

}  // namespace ui
