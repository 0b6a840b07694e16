#include "ui/TUnimForm.h"

#include <algorithm>

#include "ui/TUnimFSCamera.h"

namespace ui {

namespace {

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

// The form is not a TControl, so its kind serves only to check the wiring in OnForm.
const TKind TUnimForm::kFormKind{"form", {"show"}};

TUnimForm::TUnimForm(std::string name, std::string caption, int clientWidth, int clientHeight)
    : name_(std::move(name)), caption_(std::move(caption)), clientWidth_(clientWidth), clientHeight_(clientHeight) {}

TUnimForm::~TUnimForm() = default;

boost::json::object TUnimForm::PageDescription() {
  boost::json::array events;
  for (const auto& e : formEvents_) events.emplace_back(e);
  boost::json::array controls;
  for (const auto& c : controls_) controls.push_back(c->Describe(name_));
  boost::json::object page{{"form",
                            {{"name", name_},
                             {"caption", caption_},
                             {"width", clientWidth_},
                             {"height", clientHeight_},
                             {"closeButton", true},
                             {"events", std::move(events)}}},
                           {"controls", std::move(controls)}};
  // What was requested before the page was drawn is part of drawing it.
  auto pending = TakeChanges();
  // The pending property changes are dropped, since the controls described above already carry
  // those values. Taking them here also keeps the first event's answer from repeating them.
  page["focus"] = pending["focus"];
  page["camera"] = pending["camera"];
  return page;
}

TControl* TUnimForm::Find(std::string_view name) const {
  for (const auto& c : controls_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

void TUnimForm::CheckRequest(std::string_view control, std::string_view event, const TNamedValues& texts,
                             const TNamedValues& pages) const {
  // In the order the host applies them: a field on a page the request picks is reachable.
  TPicks picks;
  // Each pick is judged with the earlier ones in force, so order matters. With an inner panel on
  // page 2 of an outer panel showing page 1, picking page 2 and then an inner page passes; the
  // reverse order is refused.
  for (const auto& [panel, page] : pages) picks.emplace_back(FindPick(panel, page, picks));
  for (const auto& [field, text] : texts) CheckText(field, picks);
  CheckEvent(control, event, picks);
}

std::pair<TControl*, const TControl*> TUnimForm::FindPick(std::string_view panel, std::string_view page,
                                                          const TPicks& picks) const {
  TControl* tabs = Find(panel);
  if (!tabs) throw EInvalidEvent("unknown control " + Quoted(panel));
  if (tabs->Kind().state != TBrowserState::Page) {
    throw EInvalidEvent("a " + std::string(tabs->Kind().name) + " takes no page (" + Quoted(panel) + ")");
  }
  const TControl* sheet = Find(page);
  if (!sheet || sheet->Parent() != tabs) throw EInvalidEvent(Quoted(page) + " is not a page of " + Quoted(panel));
  // Only a tab the bar shows and lets the user press can be picked.
  if (!sheet->TabOpen()) throw EInvalidEvent("the tab of " + Quoted(page) + " is not open");
  // Reach is checked for the panel, not the page, because the page is not shown until this pick is
  // applied.
  CheckReach(*tabs, picks);
  return {tabs, sheet};
}

void TUnimForm::CheckText(std::string_view control, const TPicks& picks) const {
  const TControl* c = Find(control);
  if (!c) throw EInvalidEvent("unknown control " + Quoted(control));
  if (c->Kind().state != TBrowserState::Text) {
    throw EInvalidEvent("a " + std::string(c->Kind().name) + " takes no text (" + Quoted(control) + ")");
  }
  CheckReach(*c, picks, true);
}

void TUnimForm::CheckEvent(std::string_view control, std::string_view event, const TPicks& picks) const {
  // The form is not in controls_, so its own name is matched before the search.
  if (control == name_) {
    if (std::find(formEvents_.begin(), formEvents_.end(), event) != formEvents_.end()) return;
    throw EInvalidEvent("unknown event " + Quoted(event) + " of " + Quoted(name_));
  }
  const TControl* c = Find(control);
  if (!c) throw EInvalidEvent("unknown control " + Quoted(control));
  const TKind& kind = c->Kind();
  if (!kind.TakesEvent(event) && !kind.TakesNotice(event)) {
    throw EInvalidEvent("a " + std::string(kind.name) + " takes no event " + Quoted(event) + " (" + Quoted(control) +
                        ")");
  }
  const auto& events = c->Events();
  // The kind may take an event that this control never wired: a button without a click handler
  // refuses "click" here.
  if (std::find(events.begin(), events.end(), event) == events.end()) {
    throw EInvalidEvent("unknown event " + Quoted(event) + " of " + Quoted(control));
  }
  // The browser sends a notice whatever the page shows, and it runs nothing.
  if (kind.TakesNotice(event)) return;
  CheckReach(*c, picks);
}

// Climbs from the control to the top and throws at the first obstacle: a hidden or disabled
// ancestor, or a tab page that is not in front. Picks override the panels' stored state, since
// they are not applied yet.
void TUnimForm::CheckReach(const TControl& control, const TPicks& picks, bool typed) const {
  for (const TControl* c = &control; c; c = c->Parent()) {
    auto refuse = [&](std::string_view why) {
      std::string who = Quoted(control.Name());
      // Names the blocking ancestor when it is not the control itself, as in: 'edit1' is on
      // 'page2', which is hidden.
      if (c != &control) who += " is on " + Quoted(c->Name()) + ", which";
      throw EInvalidEvent(who + " " + std::string(why));
    };
    if (c->Hidden()) refuse("is hidden");
    if (c->Disabled()) refuse("is disabled");
    const TControl* panel = c->Parent();
    // Only a direct child of a tab panel has to be the page shown; for other parents the climb
    // just goes on.
    if (!panel || panel->Kind().state != TBrowserState::Page) continue;
    std::string shown = panel->State();
    // There is no early exit, so when a panel is picked twice the last pick wins, as it does when
    // they are applied in order.
    for (const auto& [picked, sheet] : picks)
      if (picked == panel) shown = sheet->Name();
    if (shown == c->Name()) continue;
    // What the user typed on a page before picking another tab travels with the next event.
    if (typed && c->TabOpen()) continue;
    refuse("is not the page its panel shows");
  }
}

void TUnimForm::BrowserPage(std::string_view panel, std::string_view page) {
  // With no picks passed, reach depends on pages already adopted, so a request's pages must be
  // applied in their order.
  auto [tabs, sheet] = FindPick(panel, page, {});
  tabs->AdoptState(sheet->Name());
}

void TUnimForm::BrowserText(std::string_view control, std::string text) {
  CheckText(control, {});
  // CheckText has thrown for an unknown name, so Find cannot return null here.
  Find(control)->AdoptState(std::move(text));
}

std::string TUnimForm::TextOf(std::string_view control) const {
  const TControl* found = Find(control);
  // An unknown control, one that holds no text and an empty field all give the same empty string.
  return found && found->Kind().state == TBrowserState::Text ? found->State() : std::string();
}

void TUnimForm::Fire(std::string_view control, std::string_view event) {
  CheckEvent(control, event, {});
  auto it = handlers_.find(std::make_pair(std::string(control), std::string(event)));
  if (it == handlers_.end()) return;
  it->second();
  // A login that raised or reported a failure proves nothing; one that ran through does.
  if (TraitsOf(control, event).throttled && !failedLogin_) loggedIn_ = true;
}

void TUnimForm::Keep(std::string name, std::string& field) {
  kept_.emplace_back(std::move(name), &field);
  shape_ = 0;
}

void TUnimForm::Keep(std::string name, std::int32_t& field) {
  kept_.emplace_back(std::move(name), &field);
  shape_ = 0;
}

std::uint32_t TUnimForm::Shape() const {
  if (std::uint32_t known = shape_.load(std::memory_order_relaxed)) return known;
  // FNV-1a: a fingerprint against honest mismatches; the seal already stops forgeries.
  std::uint32_t hash = 2166136261u;
  auto add = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    hash = (hash ^ 0xff) * 16777619u;
  };
  add(name_);
  for (const auto& c : controls_) {
    add(c->Name());
    add(c->Kind().name);
    for (auto prop : c->Kind().props) add(prop);
  }
  for (const auto& [name, field] : kept_) add(name + (field.index() == 0 ? ":text" : ":int"));
  // Never 0, which stands for "not yet worked out".
  if (hash == 0) hash = 1;
  shape_.store(hash, std::memory_order_relaxed);
  return hash;
}

boost::json::value TUnimForm::SaveState(const TUnimForm& pristine) const {
  if (pristine.Shape() != Shape()) throw EInvalidState("the pristine form is of another shape");
  boost::json::array changed;
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    const TControl& c = *controls_[i];
    const auto& props = c.Kind().props;
    for (std::size_t p = 0; p < props.size(); ++p) {
      const boost::json::value* now = c.Prop(props[p]);
      const boost::json::value* fresh = pristine.controls_[i]->Prop(props[p]);
      if (!now || (fresh && *now == *fresh) || !c.Keeps(props[p])) continue;
      changed.push_back(boost::json::array{i, p, *now});
    }
  }
  boost::json::array fields;
  for (const auto& [name, field] : kept_) {
    if (const auto* text = std::get_if<std::string*>(&field)) {
      fields.emplace_back(**text);
    } else {
      fields.emplace_back(*std::get<std::int32_t*>(field));
    }
  }
  return boost::json::object{{"v", Shape()}, {"c", std::move(changed)}, {"f", std::move(fields)}, {"l", loggedIn_}};
}

void TUnimForm::CheckState(const boost::json::value& state) const {
  const auto* object = state.if_object();
  if (!object) throw EInvalidState("the state is not a page's state");
  CheckFields(*object);
}

void TUnimForm::CheckFields(const boost::json::object& state) const {
  const auto* shape = state.if_contains("v");
  if (!shape || !shape->is_number() || shape->to_number<std::uint32_t>() != Shape()) {
    throw EInvalidState("the state is of another form");
  }
  const auto* changed = state.if_contains("c");
  const auto* fields = state.if_contains("f");
  const auto* logged = state.if_contains("l");
  if (!changed || !changed->is_array() || !fields || !fields->is_array() || fields->as_array().size() != kept_.size() ||
      !logged || !logged->is_bool()) {
    throw EInvalidState("the state is not a page's state");
  }
  for (const auto& entry : changed->as_array()) {
    const auto* triple = entry.if_array();
    auto index = [](const boost::json::value& v) { return (v.is_int64() && v.as_int64() >= 0) || v.is_uint64(); };
    if (!triple || triple->size() != 3 || !index((*triple)[0]) || !index((*triple)[1])) {
      throw EInvalidState("a control's state is not [control, property, value]");
    }
    auto i = (*triple)[0].to_number<std::size_t>(), p = (*triple)[1].to_number<std::size_t>();
    if (i >= controls_.size() || p >= controls_[i]->Kind().props.size() ||
        !controls_[i]->Keeps(controls_[i]->Kind().props[p])) {
      throw EInvalidState("the state names a property the form does not keep");
    }
  }
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    const auto& value = fields->as_array()[k];
    bool text = kept_[k].second.index() == 0;
    if (text ? !value.is_string() : !(value.is_int64() && value.as_int64() == static_cast<std::int32_t>(value.as_int64()))) {
      throw EInvalidState("the field " + Quoted(kept_[k].first) + " is of another type");
    }
  }
}

void TUnimForm::RestoreState(const boost::json::value& state) {
  CheckState(state);
  TakeChanges();
  const auto* object = state.if_object();
  for (const auto& entry : object->at("c").as_array()) {
    const auto& triple = entry.as_array();
    TControl& c = *controls_[triple[0].to_number<std::size_t>()];
    c.Restore(c.Kind().props[triple[1].to_number<std::size_t>()], triple[2]);
  }
  const auto& fields = object->at("f").as_array();
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    if (auto* text = std::get_if<std::string*>(&kept_[k].second)) {
      **text = std::string(fields[k].as_string());
    } else {
      *std::get<std::int32_t*>(kept_[k].second) = static_cast<std::int32_t>(fields[k].as_int64());
    }
  }
  loggedIn_ = object->at("l").as_bool();
  for (const auto& c : controls_) {
    for (auto prop : c->Kind().props) {
      if (!c->Keeps(prop)) c->Resend(prop);
    }
  }
}

// Empties what it reports, so a second call straight after returns no changes, no camera starts
// and a null focus.
boost::json::object TUnimForm::TakeChanges() {
  boost::json::array changes;
  for (const auto& c : controls_) {
    if (!c->HasChanges()) continue;
    changes.push_back({{"name", c->Name()}, {"props", c->TakeChanges()}});
  }
  boost::json::array cameras;
  for (const auto& name : cameraStarts_) cameras.push_back({{"name", name}, {"action", "start"}});
  boost::json::object result{{"changes", std::move(changes)}, {"camera", std::move(cameras)}};
  result["focus"] = focus_.empty() ? boost::json::value(nullptr) : boost::json::value(focus_);
  focus_.clear();
  cameraStarts_.clear();
  return result;
}

TEndpoint TUnimForm::EndpointOf(std::string_view control) const {
  const TControl* c = Find(control);
  // The form's own name is not found among the controls either and gets the page's endpoint.
  return c ? c->Kind().endpoint : TEndpoint::Event;
}

THandlerTraits TUnimForm::TraitsOf(std::string_view control, std::string_view event) const {
  auto it = traits_.find(std::make_pair(std::string(control), std::string(event)));
  return it == traits_.end() ? THandlerTraits{} : it->second;
}

void TUnimForm::ReportFailedLogin(std::string user) { failedLogin_ = std::move(user); }

// The exchange hands the name over once; the next call finds nothing until another failure is
// reported.
std::optional<std::string> TUnimForm::TakeFailedLogin() { return std::exchange(failedLogin_, std::nullopt); }

// A later request replaces an earlier one, whereas camera starts pile up and are all sent.
void TUnimForm::RequestFocus(const TControl& control) { focus_ = control.Name(); }

void TUnimForm::RequestCameraStart(const TUnimFSCamera& camera) { cameraStarts_.push_back(camera.Name()); }

void TUnimForm::On(TControl& control, std::string event, std::function<void()> handler, THandlerTraits traits) {
  // A notice never runs a handler: only the kind's own events may have one.
  if (!control.Kind().TakesEvent(event)) {
    throw EInvalidWiring("a " + std::string(control.Kind().name) + " has no event '" + event + "' to handle ('" +
                         control.Name() + "')");
  }
  control.AddEvent(event);
  // Only traits with a flag set are stored; TraitsOf answers with defaults for the rest.
  if (traits.waitsOnDatabase || traits.throttled) traits_[{control.Name(), event}] = traits;
  // Wiring the same event again replaces its handler. The name is moved only here, after its last
  // other use.
  handlers_[{control.Name(), std::move(event)}] = std::move(handler);
}

void TUnimForm::OnForm(std::string event, std::function<void()> handler) {
  if (!kFormKind.TakesEvent(event)) throw EInvalidWiring("a form has no event '" + event + "' to handle");
  if (std::find(formEvents_.begin(), formEvents_.end(), event) == formEvents_.end()) formEvents_.push_back(event);
  handlers_[{name_, std::move(event)}] = std::move(handler);
}

}  // namespace ui
