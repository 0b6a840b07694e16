#pragma once
// Base of the page's controls: identity, place on the design canvas, and properties
// with change tracking so that after an event only what changed goes to the browser.
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/SysUtils.h"
#include "ui/TKind.h"

namespace ui {

class TUnimForm;

// A handler or event wired that the control's kind does not take: a mistake in the form's code.
class EInvalidWiring : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidWiring"; }
};

// Position and size on the design canvas, relative to the parent.
struct TBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

class TControl {
 public:
  TControl(TUnimForm& owner, std::string name, const TKind& kind, TControl* parent, TBounds bounds);
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  const std::string& Name() const { return name_; }
  const TKind& Kind() const { return kind_; }
  TControl* Parent() const { return parent_; }
  const TBounds& Bounds() const { return bounds_; }

  // Events of this control the browser delivers: those wired to handlers, and what the kind
  // takes without one (a camera's capture and notices).
  const std::vector<std::string>& Events() const { return events_; }
  // Throws EInvalidWiring for an event or notice the kind does not take.
  void AddEvent(std::string event);
  // The browser hides a control whose "visible" is false and makes one whose "enabled" is
  // false inert, children and all; a kind without the property is always shown or enabled.
  bool Hidden() const;
  bool Disabled() const;
  // What the browser's state of the control stands at (the kind's stateProp): a text, a page name.
  std::string State() const;
  // Takes the browser's state, already on its screen: no change to send back.
  void AdoptState(std::string value);
  // A page of a tab panel whose tab is in the bar and can be pressed.
  bool TabOpen() const;
  // A property's current value; null for one the control does not have.
  const boost::json::value* Prop(std::string_view prop) const { return props_.if_contains(prop); }
  // Whether a property may leave the server in a page's sealed state: never a secret typed in.
  virtual bool Keeps(std::string_view prop) const { return kind_.HasProp(prop); }
  // Puts back a property from a page's sealed state, as the browser already shows it: no change.
  void Restore(std::string_view prop, boost::json::value value);
  // Sends a property's value as a change, though it did not change here (the browser may show another).
  void Resend(std::string_view prop);

  // Everything the browser needs to draw the control as it stands now.
  boost::json::object Describe(const std::string& formName) const;
  bool HasChanges() const { return !dirty_.empty(); }
  // The properties changed since the last call, with their new values.
  boost::json::object TakeChanges();

 protected:
  // A property's value at creation: part of the description, not a change. A property the
  // kind does not declare throws EInvalidWiring.
  void Init(std::string_view prop, boost::json::value value);
  // Sets a property; a value that differs from the current one is a change.
  void Set(std::string_view prop, boost::json::value value);
  // Sets a property to what the browser already shows: no change to send back.
  void Adopt(std::string_view prop, boost::json::value value);
  const boost::json::value& Get(std::string_view prop) const;
  TUnimForm& Owner() const { return owner_; }

 private:
  TUnimForm& owner_;
  std::string name_;
  const TKind& kind_;
  TControl* parent_;
  TBounds bounds_;
  boost::json::object props_;
  std::vector<std::string> dirty_;  // in order of first change
  std::vector<std::string> events_;
};

}  // namespace ui
