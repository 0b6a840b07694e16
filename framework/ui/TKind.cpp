/*
 * Answers what a kind of control accepts by searching the name lists its class declared, and turns
 * those same lists into JSON for the browser. Server checks and the browser's declarations
 * therefore come from one source and cannot drift apart.
 */
#include "ui/TKind.h"

#include <algorithm>

#include "ui/TUnimButton.h"
#include "ui/TUnimEdit.h"
#include "ui/TUnimFSCamera.h"
#include "ui/TUnimLabel.h"
#include "ui/TUnimTabPanel.h"
#include "ui/TUnimTabSheet.h"

namespace ui {

namespace {

bool Lists(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

boost::json::value StateJson(TBrowserState state) {
  switch (state) {
    case TBrowserState::Text:
      return "text";
    case TBrowserState::Page:
      return "page";
    case TBrowserState::None:
      // No default case, so a compiler that checks switches can report a state added without a
      // word for it; None becomes JSON null.
      break;
  }
  return nullptr;
}

}  // namespace

bool TKind::TakesEvent(std::string_view event) const { return Lists(events, event); }

bool TKind::TakesNotice(std::string_view event) const { return Lists(notices, event); }

bool TKind::HasProp(std::string_view prop) const { return Lists(props, prop); }

const std::vector<const TKind*>& AllKinds() {
  // Built on the first call and shared afterwards. It holds addresses of static objects and owns
  // none of them.
  static const std::vector<const TKind*> kinds = {&TUnimTabPanel::kKind, &TUnimTabSheet::kKind, &TUnimEdit::kKind,
                                                  &TUnimButton::kKind,   &TUnimLabel::kKind,    &TUnimFSCamera::kKind};
  return kinds;
}

boost::json::object KindsJson() {
  boost::json::object kinds;
  for (const TKind* kind : AllKinds()) {
    boost::json::array events;
    for (auto event : kind->events) events.emplace_back(event);
    // Notices follow the events in one array: the camera's single event, then its four notices.
    for (auto notice : kind->notices) events.emplace_back(notice);
    boost::json::array props;
    for (auto prop : kind->props) props.emplace_back(prop);
    kinds[kind->name] = {{"events", std::move(events)},
                         {"state", StateJson(kind->state)},
                         {"props", std::move(props)},
                         {"endpoint", kind->endpoint == TEndpoint::Camera ? "camera" : "event"}};
  }
  return kinds;
}

}  // namespace ui
