/*
 * Keeps a label's caption and autoSize as named properties of the base control: the constructor
 * seeds them with Init, and later caption changes go through Set.
 */
#include "ui/TUnimLabel.h"

namespace ui {

const TKind TUnimLabel::kKind{.name = "label", .props = {"caption", "autoSize"}};

TUnimLabel::TUnimLabel(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, std::string caption)
    : TControl(owner, std::move(name), kKind, parent, bounds) {
  Init("caption", boost::json::string(caption));
  Init("autoSize", false);
}

std::string TUnimLabel::Caption() const { return std::string(Get("caption").as_string()); }
void TUnimLabel::Caption(std::string caption) { Set("caption", boost::json::string(caption)); }

}  // namespace ui
