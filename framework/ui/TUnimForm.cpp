#include "TUnimForm.h"

#include <algorithm>

#include "TUnimEdit.h"
#include "TUnimFSCamera.h"
#include "TUnimTabPanel.h"
#include "TUnimTabSheet.h"

namespace ui {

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
  page["focus"] = pending["focus"];
  page["camera"] = pending["camera"];
  return page;
}

TControl* TUnimForm::Find(std::string_view name) const {
  for (const auto& c : controls_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

void TUnimForm::CheckText(std::string_view control) const {
  const TControl* c = Find(control);
  if (!c) throw EInvalidEvent("unknown control '" + std::string(control) + "'");
  if (!c->TakesBrowserText()) throw EInvalidEvent("control '" + std::string(control) + "' takes no text");
}

void TUnimForm::CheckEvent(std::string_view control, std::string_view event) const {
  if (control == name_) {
    if (std::find(formEvents_.begin(), formEvents_.end(), event) != formEvents_.end()) return;
    throw EInvalidEvent("unknown event '" + std::string(event) + "' of '" + name_ + "'");
  }
  const TControl* c = Find(control);
  if (!c) throw EInvalidEvent("unknown control '" + std::string(control) + "'");
  const auto& events = c->Events();
  if (std::find(events.begin(), events.end(), event) == events.end())
    throw EInvalidEvent("unknown event '" + std::string(event) + "' of '" + std::string(control) + "'");
}

void TUnimForm::BrowserText(std::string_view control, std::string text) {
  CheckText(control);
  if (auto* edit = dynamic_cast<TUnimEdit*>(Find(control))) edit->BrowserText(std::move(text));
}

std::pair<TUnimTabPanel*, const TUnimTabSheet*> TUnimForm::FindPick(std::string_view panel,
                                                                      std::string_view page) const {
  auto* tabs = dynamic_cast<TUnimTabPanel*>(Find(panel));
  if (!tabs) throw EInvalidEvent("'" + std::string(panel) + "' is not a tab panel");
  const auto* sheet = dynamic_cast<const TUnimTabSheet*>(Find(page));
  if (!sheet || sheet->Parent() != tabs) {
    throw EInvalidEvent("'" + std::string(page) + "' is not a page of '" + std::string(panel) + "'");
  }
  if (!sheet->TabVisible() || !sheet->Enabled()) throw EInvalidEvent("page '" + std::string(page) + "' is not open");
  return {tabs, sheet};
}

void TUnimForm::CheckPage(std::string_view panel, std::string_view page) const { FindPick(panel, page); }

void TUnimForm::BrowserPage(std::string_view panel, std::string_view page) {
  auto [tabs, sheet] = FindPick(panel, page);
  tabs->BrowserActivePage(*sheet);
}

void TUnimForm::Fire(std::string_view control, std::string_view event) {
  CheckEvent(control, event);
  if (const TControl* c = Find(control); c && c->Discards(event)) return;
  auto it = handlers_.find(std::make_pair(std::string(control), std::string(event)));
  if (it != handlers_.end()) it->second();
}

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

THandlerTraits TUnimForm::TraitsOf(std::string_view control, std::string_view event) const {
  auto it = traits_.find(std::make_pair(std::string(control), std::string(event)));
  return it == traits_.end() ? THandlerTraits{} : it->second;
}

void TUnimForm::ReportFailedLogin(std::string user) { failedLogin_ = std::move(user); }

std::optional<std::string> TUnimForm::TakeFailedLogin() { return std::exchange(failedLogin_, std::nullopt); }

void TUnimForm::RequestFocus(const TControl& control) { focus_ = control.Name(); }

void TUnimForm::RequestCameraStart(const TUnimFSCamera& camera) { cameraStarts_.push_back(camera.Name()); }

void TUnimForm::On(TControl& control, std::string event, std::function<void()> handler, THandlerTraits traits) {
  control.AddEvent(event);
  if (traits.waitsOnDatabase || traits.throttled) traits_[{control.Name(), event}] = traits;
  handlers_[{control.Name(), std::move(event)}] = std::move(handler);
}

void TUnimForm::OnForm(std::string event, std::function<void()> handler) {
  if (std::find(formEvents_.begin(), formEvents_.end(), event) == formEvents_.end()) formEvents_.push_back(event);
  handlers_[{name_, std::move(event)}] = std::move(handler);
}

}  // namespace ui
