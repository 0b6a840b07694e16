#pragma once
// A mobile form: a title bar and its controls, owned here in creation order (a later
// sibling is drawn above an earlier one). The host reads the page description once,
// then per event hands over the browser's texts, fires the event and takes the changes.
#include <boost/json.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rtl/SysUtils.h"
#include "ui/TControl.h"

namespace ui {

class TUnimFSCamera;

// The browser named a control or an event the page does not have, or one the user cannot reach.
class EInvalidEvent : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidEvent"; }
};

// A page's state that does not fit this form (another build's form, or not one at all).
class EInvalidState : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidState"; }
};

// What the host must know about a handler before it runs it; declared where it is wired.
struct THandlerTraits {
  bool waitsOnDatabase = false;  // may wait on a database: run apart, so a hang stalls only this session
  bool throttled = false;        // a guess at a secret: the host spaces such events out after failures
  std::string_view account{};    // throttled: the field whose text names the account guessed at
};

class TUnimForm {
 public:
  // The form itself is the target of its own events (e.g. "show") under this name.
  TUnimForm(std::string name, std::string caption, int clientWidth, int clientHeight);
  virtual ~TUnimForm();
  TUnimForm(const TUnimForm&) = delete;
  TUnimForm& operator=(const TUnimForm&) = delete;

  const std::string& Name() const { return name_; }

  // Creates a control owned by this form; the pointer is for watching it.
  template <class T, class... Args>
  T* AddControl(Args&&... args) {
    auto control = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T* watched = control.get();
    controls_.push_back(std::move(control));
    shape_ = 0;
    return watched;
  }

  // The full page as it stands now; pending changes are part of it, so they are dropped.
  boost::json::object PageDescription();

  // A request's typed texts or picked pages: (field, text) or (tab panel, tab sheet).
  using TNamedValues = std::vector<std::pair<std::string, std::string>>;
  // Refuses (EInvalidEvent) a whole request before any of it is applied when it names what
  // the user cannot reach: an unknown control or event, a kind that takes no such event,
  // text or page, a control hidden or disabled (itself or any parent), or one on a tab
  // sheet its panel does not show, unless the same request picks that sheet and may.
  void CheckRequest(std::string_view control, std::string_view event, const TNamedValues& texts,
                    const TNamedValues& pages) const;

  // The parts of a request, applied in this order: the pages, then the texts, then the
  // event. Each refuses (EInvalidEvent) what CheckRequest refuses in it.
  // Takes the page the user picked in a tab bar, so that a handler's later pick is a change.
  void BrowserPage(std::string_view panel, std::string_view page);
  // Takes the text the user typed into a field.
  void BrowserText(std::string_view control, std::string text);
  // Runs the handler wired to the event; an event without one (a camera's) does nothing.
  void Fire(std::string_view control, std::string_view event);
  // What changed since the last call: {"changes":[{name, props}], "focus": name|null, "camera":[...]}.
  boost::json::object TakeChanges();
  // Where the browser sends the control's events (the form's own go to the page's endpoint).
  TEndpoint EndpointOf(std::string_view control) const;
  // The traits the handler of an event was wired with; plain ones for events without a handler.
  THandlerTraits TraitsOf(std::string_view control, std::string_view event) const;
  // The text of a field as it stands; empty for a control that holds no text.
  std::string TextOf(std::string_view control) const;
  // The user name of a failed login the last event reported, once.
  std::optional<std::string> TakeFailedLogin();
  // A throttled handler (a login) has run to its end without reporting a failure.
  bool LoggedIn() const { return loggedIn_; }

  // The page's state, for a session to be made again elsewhere: every property that differs
  // from the fresh form's (pristine: one made by the same class, never run), except what a
  // control keeps to itself (a password), the fields kept with Keep, and whether someone
  // logged in; controls and properties by their place, with the form's shape to check them by.
  boost::json::value SaveState(const TUnimForm& pristine) const;
  // Puts a saved state back into a fresh form, as the browser already shows it (the fresh
  // form's own pending changes are dropped); what no state keeps (a password) goes to the
  // browser as a change, so that the page shows what the server holds. Throws EInvalidState,
  // before anything is applied, for a state of another shape.
  void RestoreState(const boost::json::value& state);
  // Throws EInvalidState when a saved state does not fit this form.
  void CheckState(const boost::json::value& state) const;

  // Called by controls.
  void RequestFocus(const TControl& control);
  void RequestCameraStart(const TUnimFSCamera& camera);
  // The browser's window closed; events may still come for a few seconds. A form lets go of
  // what it can have again on demand (its database link), so a closed page holds none.
  virtual void WindowClosed() {}
  // Called by a handler whose login was refused: the host logs it and slows further guesses.
  void ReportFailedLogin(std::string user);

 protected:
  // Wires a handler; the event then shows in the control's description. An event the
  // control's kind does not take throws EInvalidWiring.
  void On(TControl& control, std::string event, std::function<void()> handler, THandlerTraits traits = {});
  void OnForm(std::string event, std::function<void()> handler);
  // A field of the form that is part of its state, saved and restored with the controls.
  void Keep(std::string name, std::string& field);
  void Keep(std::string name, std::int32_t& field);

 private:
  // The events a form itself takes.
  static const TKind kFormKind;
  // Pages a request picks, in order: the page each panel shows once they are applied.
  using TPicks = std::vector<std::pair<const TControl*, const TControl*>>;

  TControl* Find(std::string_view name) const;
  // The panel and the page of it the user picked, when the user can press that tab.
  std::pair<TControl*, const TControl*> FindPick(std::string_view panel, std::string_view page,
                                                 const TPicks& picks) const;
  void CheckText(std::string_view control, const TPicks& picks) const;
  void CheckEvent(std::string_view control, std::string_view event, const TPicks& picks) const;
  // Whether the user can reach the control with these picks applied; throws EInvalidEvent if not.
  // typed: a text, which may stand on an open page the panel does not show just now.
  void CheckReach(const TControl& control, const TPicks& picks, bool typed = false) const;

  std::string name_;
  std::string caption_;
  int clientWidth_;
  int clientHeight_;
  std::vector<std::unique_ptr<TControl>> controls_;
  std::map<std::pair<std::string, std::string>, std::function<void()>, std::less<>> handlers_;
  std::vector<std::string> formEvents_;
  std::string focus_;                     // the last focus request of this event, if any
  std::vector<std::string> cameraStarts_;  // cameras asked to start, in order
  std::map<std::pair<std::string, std::string>, THandlerTraits, std::less<>> traits_;  // only non-plain ones
  std::optional<std::string> failedLogin_;
  bool loggedIn_ = false;
  std::vector<std::pair<std::string, std::variant<std::string*, std::int32_t*>>> kept_;

  // A hash of the controls, their kinds' properties and the kept fields: a state saved by a
  // form of another shape never lands in this one.
  std::uint32_t Shape() const;
  // Shape(), once asked (0: not yet); atomic, as a pristine form is read from every thread.
  mutable std::atomic<std::uint32_t> shape_{0};
  void CheckFields(const boost::json::object& state) const;
};

}  // namespace ui
