#pragma once
// One page of a tab panel; it fills the panel's content area.
#include "ui/TControl.h"

namespace ui {

class TUnimTabSheet : public TControl {
 public:
  static const TKind kKind;

  TUnimTabSheet(TUnimForm& owner, std::string name, TControl* parent, TBounds designBounds, std::string caption,
                bool tabVisible, bool enabled);

  std::string Caption() const;
  bool TabVisible() const;
  void TabVisible(bool visible);
  bool Enabled() const;
  void Enabled(bool enabled);
  // Asks the browser to give the page the input focus; the active page stays as it is.
  void SetFocus();
};

}  // namespace ui
