#include "ui/TUnimEdit.h"

namespace ui {

const TKind TUnimEdit::kKind{.name = "edit",
                             .events = {"enter"},
                             .state = TBrowserState::Text,
                             .props = {"text", "emptyText", "password", "visible", "tabOrder"},
                             .stateProp = "text"};

TUnimEdit::TUnimEdit(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, TEditSettings settings)
    : TControl(owner, std::move(name), kKind, parent, bounds) {
  Init("text", boost::json::string(settings.text));
  Init("emptyText", boost::json::string(settings.emptyText));
  Init("password", settings.password);
  Init("visible", settings.visible);
  Init("tabOrder", settings.tabOrder);
}

std::string TUnimEdit::Text() const { return std::string(Get("text").as_string()); }
void TUnimEdit::Text(std::string text) { Set("text", boost::json::string(text)); }
void TUnimEdit::Clear() { Text(std::string()); }
bool TUnimEdit::Visible() const { return Get("visible").as_bool(); }
void TUnimEdit::Visible(bool visible) { Set("visible", visible); }
bool TUnimEdit::PasswordChar() const { return Get("password").as_bool(); }
bool TUnimEdit::Keeps(std::string_view prop) const { return TControl::Keeps(prop) && !(prop == "text" && PasswordChar()); }

}  // namespace ui
