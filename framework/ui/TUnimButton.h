#pragma once
// A push button with a caption.
#include "ui/TControl.h"

namespace ui {

class TUnimButton : public TControl {
 public:
  static const TKind kKind;

  TUnimButton(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, std::string caption,
              bool visible = true);

  std::string Caption() const;
  void Caption(std::string caption);
  bool Visible() const;
  void Visible(bool visible);
};

}  // namespace ui
