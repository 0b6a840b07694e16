#pragma once
// A small form for the web layer's tests: a field, buttons that count, fail or echo,
// and a camera. It counts its clicks and its live instances in plain statics.
#include <atomic>

#include "SysUtils.h"
#include "TUnimButton.h"
#include "TUnimEdit.h"
#include "TUnimFSCamera.h"
#include "TUnimForm.h"
#include "TUnimLabel.h"

class TProbeForm : public ui::TUnimForm {
 public:
  static inline std::atomic<int> clicks = 0;
  static inline std::atomic<int> live = 0;

  TProbeForm() : ui::TUnimForm("ProbeForm", "Probe", 320, 480) {
    ++live;
    Field = AddControl<ui::TUnimEdit>("Field", nullptr, ui::TBounds{0, 0, 100, 20}, ui::TEditSettings{.text = "start"});
    Count = AddControl<ui::TUnimButton>("Count", nullptr, ui::TBounds{0, 30, 100, 20}, "Count");
    Fail = AddControl<ui::TUnimButton>("Fail", nullptr, ui::TBounds{0, 60, 100, 20}, "Fail");
    FailDot = AddControl<ui::TUnimButton>("FailDot", nullptr, ui::TBounds{0, 90, 100, 20}, "FailDot");
    Echo = AddControl<ui::TUnimLabel>("Echo", nullptr, ui::TBounds{0, 120, 100, 20}, "");
    Camera = AddControl<ui::TUnimFSCamera>("Camera", nullptr, ui::TBounds{0, 150, 100, 100},
                                           ui::TCameraDefault::Back, true);
    On(*Count, "click", [this] {
      ++clicks;
      Echo->Caption("clicked " + Field->Text());
    });
    On(*Fail, "click", [this] {
      Echo->Caption("half done");
      throw rtl::EConvertError("no good");
    });
    On(*FailDot, "click", [] { throw rtl::EDatabaseError("ends here."); });
  }
  ~TProbeForm() override { --live; }

  ui::TUnimEdit* Field;
  ui::TUnimButton* Count;
  ui::TUnimButton* Fail;
  ui::TUnimButton* FailDot;
  ui::TUnimLabel* Echo;
  ui::TUnimFSCamera* Camera;
};
