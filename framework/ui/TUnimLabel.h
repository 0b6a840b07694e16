/*
 * The label has no data fields of its own; its caption is read and written as a control property.
 */
#pragma once
// A fixed-size text label.
#include "ui/TControl.h"

namespace ui {

class TUnimLabel : public TControl {
 public:
  static const TKind kKind;

  TUnimLabel(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds, std::string caption);

  std::string Caption() const;
  void Caption(std::string caption);
};

}  // namespace ui
