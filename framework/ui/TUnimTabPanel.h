#pragma once
// A tab panel: its pages are the tab sheets whose parent it is, in creation order.
#include "ui/TControl.h"

namespace ui {

class TUnimTabSheet;

class TUnimTabPanel : public TControl {
 public:
  static const TKind kKind;

  TUnimTabPanel(TUnimForm& owner, std::string name, TControl* parent, TBounds bounds);

  // The active page; none until the first page is set.
  std::string ActivePageName() const;
  void ActivePage(const TUnimTabSheet& page);
};

}  // namespace ui
