/*
 * Keeps a control's properties in one JSON object, next to a list of the names whose values still
 * have to go to the browser. Set writes to both, while Init and Adopt touch only the object;
 * TakeChanges then turns the list into name and value pairs and empties it. Names are checked
 * against the kind in Init and, through Keeps, in Restore, but Set and Adopt store whatever name
 * they are given.
 */
#include "ui/TControl.h"

#include <algorithm>

namespace ui {

TControl::TControl(TUnimForm& owner, std::string name, const TKind& kind, TControl* parent, TBounds bounds)
    : owner_(owner), name_(std::move(name)), kind_(kind), parent_(parent), bounds_(bounds) {}

void TControl::AddEvent(std::string event) {
  if (!kind_.TakesEvent(event) && !kind_.TakesNotice(event)) {
    throw EInvalidWiring("a " + std::string(kind_.name) + " takes no event '" + event + "' ('" + name_ + "')");
  }
  if (std::find(events_.begin(), events_.end(), event) == events_.end()) events_.push_back(std::move(event));
}

// Only an explicit false hides: a missing or non-boolean value reads as shown.
bool TControl::Hidden() const {
  const auto* visible = props_.if_contains("visible");
  return visible && visible->is_bool() && !visible->as_bool();
}

bool TControl::Disabled() const {
  const auto* enabled = props_.if_contains("enabled");
  return enabled && enabled->is_bool() && !enabled->as_bool();
}

std::string TControl::State() const {
  const auto* value = kind_.stateProp.empty() ? nullptr : props_.if_contains(kind_.stateProp);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

void TControl::AdoptState(std::string value) {
  if (kind_.stateProp.empty()) throw EInvalidWiring("a " + std::string(kind_.name) + " takes no browser state");
  Adopt(kind_.stateProp, boost::json::string(value));
}

// Here a missing property counts as closed, the reverse of Hidden and Disabled.
bool TControl::TabOpen() const {
  const auto* tab = kind_.tabProp.empty() ? nullptr : props_.if_contains(kind_.tabProp);
  return tab && tab->is_bool() && tab->as_bool() && !Disabled();
}

// Leaves the list of changes alone, so a change still pending is sent again by the next
// TakeChanges.
boost::json::object TControl::Describe(const std::string& formName) const {
  boost::json::array events;
  for (const auto& e : events_) events.emplace_back(e);
  return {{"name", name_},
          {"kind", kind_.name},
          {"parent", parent_ ? parent_->Name() : formName},
          {"left", bounds_.left},
          {"top", bounds_.top},
          {"width", bounds_.width},
          {"height", bounds_.height},
          {"props", props_},
          {"events", std::move(events)}};
}

boost::json::object TControl::TakeChanges() {
  boost::json::object changed;
  // at() throws for an absent property; Set and Resend list only names that props_ holds.
  for (const auto& prop : dirty_) changed[prop] = props_.at(prop);
  dirty_.clear();
  return changed;
}

void TControl::Init(std::string_view prop, boost::json::value value) {
  if (!kind_.HasProp(prop)) {
    throw EInvalidWiring("a " + std::string(kind_.name) + " has no property '" + std::string(prop) + "'");
  }
  props_[prop] = std::move(value);
}

void TControl::Set(std::string_view prop, boost::json::value value) {
  // Creates a missing property as null, so setting null on it counts as no change.
  auto& current = props_[prop];
  if (current == value) return;
  current = std::move(value);
  // Listed once, with the value read later: "A" set to "B" and back to "A" before TakeChanges
  // still sends "A".
  if (std::find(dirty_.begin(), dirty_.end(), prop) == dirty_.end()) dirty_.emplace_back(prop);
}

void TControl::Restore(std::string_view prop, boost::json::value value) {
  if (!Keeps(prop)) throw EInvalidWiring("a " + std::string(kind_.name) + " keeps no property '" + std::string(prop) + "'");
  Adopt(prop, std::move(value));
}

void TControl::Resend(std::string_view prop) {
  if (props_.contains(prop) && std::find(dirty_.begin(), dirty_.end(), prop) == dirty_.end()) dirty_.emplace_back(prop);
}

// A name already listed stays listed, and the adopted value is then what goes out.
void TControl::Adopt(std::string_view prop, boost::json::value value) { props_[prop] = std::move(value); }

const boost::json::value& TControl::Get(std::string_view prop) const { return props_.at(prop); }

}  // namespace ui
