#pragma once
// What one kind of control takes from the browser, declared once by its control class and
// read by the form wherever a handler is wired or a request is checked.
#include <boost/json.hpp>
#include <string_view>
#include <vector>

namespace ui {

// What the browser may send of a control besides its events.
enum class TBrowserState {
  None,
  Text,  // the text the user typed into it
  Page,  // the page the user picked in its tab bar
};

// Where the browser sends a kind's events: the page's endpoint, or the camera's, which takes
// a frame's large body and runs no handler.
enum class TEndpoint { Event, Camera };

struct TKind {
  std::string_view name;                 // the page description's "kind"
  std::vector<std::string_view> events;  // what the user does to it; each may have a handler
  TBrowserState state = TBrowserState::None;
  // What the browser reports of its own accord, e.g. a device starting: it comes whether or
  // not the user can reach the control, so it is taken then too, and never runs a handler.
  std::vector<std::string_view> notices = {};
  std::vector<std::string_view> props = {};  // every property its description carries
  // The property the browser's state lands in: the text typed, or the page a tab bar shows.
  std::string_view stateProp = {};
  // On a page of a tab panel: the property saying whether its tab is in the bar.
  std::string_view tabProp = {};
  TEndpoint endpoint = TEndpoint::Event;

  bool TakesEvent(std::string_view event) const;
  bool TakesNotice(std::string_view event) const;
  bool HasProp(std::string_view prop) const;
};

// Every kind of control, in the order the page's controls were first written.
const std::vector<const TKind*>& AllKinds();
// The kinds as the browser's runtime declares them: {"edit": {"events": ["enter"], "state":
// "text", "props": [...], "endpoint": "event"}, ...}, with a kind's notices among its events
// since the browser sends both.
boost::json::object KindsJson();

}  // namespace ui
