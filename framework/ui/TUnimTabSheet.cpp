/*
 * Keeps a tab sheet's caption, tab visibility and enabled flag as control properties, seeded by
 * the constructor and read back by type. Focus is no property but a request passed to the owning
 * form.
 */
#include "ui/TUnimTabSheet.h"

#include "ui/TUnimForm.h"

namespace ui {

const TKind TUnimTabSheet::kKind{
    .name = "tabsheet", .props = {"caption", "tabVisible", "enabled", "align"}, .tabProp = "tabVisible"};

TUnimTabSheet::TUnimTabSheet(TUnimForm& owner, std::string name, TControl* parent, TBounds designBounds,
                             std::string caption, bool tabVisible, bool enabled)
    : TControl(owner, std::move(name), kKind, parent, designBounds) {
  Init("caption", boost::json::string(caption));
  Init("tabVisible", tabVisible);
  Init("enabled", enabled);
  Init("align", "client");
}

std::string TUnimTabSheet::Caption() const { return std::string(Get("caption").as_string()); }
// as_bool throws if the property holds another kind of value, so tabVisible must stay a bool.
bool TUnimTabSheet::TabVisible() const { return Get("tabVisible").as_bool(); }
void TUnimTabSheet::TabVisible(bool visible) { Set("tabVisible", visible); }
bool TUnimTabSheet::Enabled() const { return Get("enabled").as_bool(); }
void TUnimTabSheet::Enabled(bool enabled) { Set("enabled", enabled); }
void TUnimTabSheet::SetFocus() { Owner().RequestFocus(*this); }

}  // namespace ui
