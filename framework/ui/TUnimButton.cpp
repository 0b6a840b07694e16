/*
 * Stores the caption and visibility as tracked properties, so a handler's assignment reaches the
 * browser with the next changes taken.
 */
#include "ui/TUnimButton.h"

namespace ui {

const TKind TUnimButton::kKind{.name = "button", .events = {"click"}, .props = {"caption", "visible"}};

TUnimButton::TUnimButton(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, std::string caption,
                         bool visible)
    : TControl(owner, std::move(name), kKind, parent, bounds) {
  // Init rather than Set: starting values belong to the page description and must not count as
  // changes.
  Init("caption", boost::json::string(caption));
  Init("visible", visible);
}

std::string TUnimButton::Caption() const { return std::string(Get("caption").as_string()); }
void TUnimButton::Caption(std::string caption) { Set("caption", boost::json::string(caption)); }
bool TUnimButton::Visible() const { return Get("visible").as_bool(); }
void TUnimButton::Visible(bool visible) { Set("visible", visible); }

}  // namespace ui
