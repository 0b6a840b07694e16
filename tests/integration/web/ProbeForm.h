#pragma once
// A small form for the web layer's tests: a field, buttons that count, fail or echo, a login
// as the user field's account that fails unless the field says "right", a database wait that
// lasts until the test opens its gate, and a camera. It counts its clicks and its live
// instances in plain statics, and its destructor can be held at a gate too, as a slow
// database close would hold it.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "rtl/SysUtils.h"
#include "ui/TUnimButton.h"
#include "ui/TUnimEdit.h"
#include "ui/TUnimFSCamera.h"
#include "ui/TUnimForm.h"
#include "ui/TUnimLabel.h"

class TProbeForm : public ui::TUnimForm {
 public:
  static inline std::atomic<int> clicks = 0;
  static inline std::atomic<int> live = 0;
  static inline std::atomic<int> windowsClosed = 0;
  // Steps that found another step of the same form running.
  static inline std::atomic<int> overlaps = 0;
  // Set by a test to hold handlers on the database, or destructors, until it is ready.
  static inline std::shared_future<void> databaseGate;
  static inline std::shared_future<void> closeGate;
  // However a test goes, a gate never holds a thread for longer than this.
  static constexpr auto kGateLimit = std::chrono::seconds(20);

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
    Wait = AddControl<ui::TUnimButton>("Wait", nullptr, ui::TBounds{0, 260, 100, 20}, "Wait");
    On(*Wait, "click", [this] {
      if (databaseGate.valid()) databaseGate.wait_for(kGateLimit);
      Echo->Caption("waited");
    }, {.waitsOnDatabase = true});
    User = AddControl<ui::TUnimEdit>("User", nullptr, ui::TBounds{0, 320, 100, 20}, ui::TEditSettings{.text = "probe"});
    Login = AddControl<ui::TUnimButton>("Login", nullptr, ui::TBounds{0, 290, 100, 20}, "Login");
    On(*Login, "click", [this] {
      if (Field->Text() == "right") return Echo->Caption("welcome " + User->Text());
      ReportFailedLogin(User->Text());
      Echo->Caption("login failed for " + Field->Text());
    }, {.waitsOnDatabase = true, .throttled = true, .account = "User"});
    // The same step on and off the database: it notes any step of this form that runs beside it.
    Step = AddControl<ui::TUnimButton>("Step", nullptr, ui::TBounds{0, 350, 100, 20}, "Step");
    StepDb = AddControl<ui::TUnimButton>("StepDb", nullptr, ui::TBounds{0, 380, 100, 20}, "StepDb");
    On(*Step, "click", [this] { TakeStep(); });
    On(*StepDb, "click", [this] { TakeStep(); }, {.waitsOnDatabase = true});
  }
  void TakeStep() {
    if (inside_.fetch_add(1) != 0) ++overlaps;
    // Long enough that a second step let in beside this one would be caught in the act.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ++steps;
    Echo->Caption("step " + std::to_string(steps));
    --inside_;
  }
  void WindowClosed() override { ++windowsClosed; }
  ~TProbeForm() override {
    if (closeGate.valid()) closeGate.wait_for(kGateLimit);
    --live;
  }

  ui::TUnimEdit* Field;
  ui::TUnimButton* Count;
  ui::TUnimButton* Fail;
  ui::TUnimButton* FailDot;
  ui::TUnimLabel* Echo;
  ui::TUnimFSCamera* Camera;
  ui::TUnimButton* Wait;
  ui::TUnimEdit* User;
  ui::TUnimButton* Login;
  ui::TUnimButton* Step;
  ui::TUnimButton* StepDb;
  int steps = 0;

 private:
  std::atomic<int> inside_ = 0;
};
