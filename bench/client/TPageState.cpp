/*
 * Keeps a page's controls in a map from name to properties. Load replaces the map, Apply and Set
 * merge into it and Prop reads it, so Load has to come before Apply, which rejects unknown
 * controls.
 */
#include "TPageState.h"

namespace bench {

namespace json = boost::json;

// Clears first, so no control of an earlier page survives. A control without props gets an empty
// object and can still take changes.
bool TPageState::Load(const json::value& page) {
  controls_.clear();
  const json::object* description = page.if_object();
  const json::value* controls = description ? description->if_contains("controls") : nullptr;
  if (!controls || !controls->is_array()) return false;
  for (const json::value& c : controls->get_array()) {
    const json::object* control = c.if_object();
    const json::value* name = control ? control->if_contains("name") : nullptr;
    const json::value* props = control ? control->if_contains("props") : nullptr;
    if (!name || !name->is_string()) return false;
    controls_[std::string(name->get_string())] = props && props->is_object() ? props->get_object() : json::object{};
  }
  return true;
}

bool TPageState::Apply(const json::value& changes) {
  if (!changes.is_array()) return false;
  for (const json::value& c : changes.get_array()) {
    const json::object* change = c.if_object();
    const json::value* name = change ? change->if_contains("name") : nullptr;
    const json::value* props = change ? change->if_contains("props") : nullptr;
    if (!name || !name->is_string() || !props || !props->is_object()) return false;
    auto control = controls_.find(std::string_view(name->get_string()));
    if (control == controls_.end()) return false;
    // Properties not named keep their values. Rows before a bad one stay applied.
    for (const auto& [prop, value] : props->get_object()) control->second[prop] = value;
  }
  return true;
}

// Unlike Apply, creates a control it does not know.
void TPageState::Set(std::string_view control, std::string_view prop, json::value value) {
  controls_[std::string(control)][prop] = std::move(value);
}

// The pointer leads into the map, so use it before the next change.
const json::value* TPageState::Prop(std::string_view control, std::string_view prop) const {
  auto found = controls_.find(control);
  return found == controls_.end() ? nullptr : found->second.if_contains(prop);
}

}  // namespace bench
