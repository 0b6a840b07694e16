#pragma once
// Base of the page's controls: identity, place on the design canvas, and properties
// with change tracking so that after an event only what changed goes to the browser.
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class TUnimForm;

// Position and size on the design canvas, relative to the parent.
struct TBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

class TControl {
 public:
  TControl(TUnimForm& owner, std::string name, std::string kind, TControl* parent, TBounds bounds);
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Kind() const { return kind_; }
  TControl* Parent() const { return parent_; }
  const TBounds& Bounds() const { return bounds_; }

  // Events of this control the browser delivers (wired handlers and accepted notices).
  const std::vector<std::string>& Events() const { return events_; }
  void AddEvent(std::string event);
  // An event the control accepts from the browser but that changes nothing.
  virtual bool Discards(std::string_view event) const;
  // Whether the browser may send this control's current text with an event.
  virtual bool TakesBrowserText() const { return false; }

  // Everything the browser needs to draw the control as it stands now.
  boost::json::object Describe(const std::string& formName) const;
  bool HasChanges() const { return !dirty_.empty(); }
  // The properties changed since the last call, with their new values.
  boost::json::object TakeChanges();

 protected:
  // A property's value at creation: part of the description, not a change.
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
  std::string kind_;
  TControl* parent_;
  TBounds bounds_;
  boost::json::object props_;
  std::vector<std::string> dirty_;  // in order of first change
  std::vector<std::string> events_;
};

}  // namespace ui
