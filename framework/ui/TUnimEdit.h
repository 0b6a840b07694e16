#pragma once
// A one-line text field; with PasswordChar set, its input is masked.
#include "ui/TControl.h"

namespace ui {

struct TEditSettings {
  std::string text;        // initial text
  std::string emptyText;   // placeholder shown while the field is empty
  bool password = false;   // input masked
  bool visible = true;
  int tabOrder = 0;
};

class TUnimEdit : public TControl {
 public:
  static const TKind kKind;

  TUnimEdit(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, TEditSettings settings);

  std::string Text() const;
  void Text(std::string text);
  void Clear();
  bool Visible() const;
  void Visible(bool visible);
  bool PasswordChar() const;
  // A password typed in stays on the server: a page resumed elsewhere asks for it again.
  bool Keeps(std::string_view prop) const override;
};

}  // namespace ui
