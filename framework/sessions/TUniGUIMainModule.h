#pragma once
// The session module: one per browser session, created before its form and destroyed
// after it. The application's own module derives from it.
namespace web {

class TUniGUIMainModule {
 public:
  TUniGUIMainModule() = default;
  virtual ~TUniGUIMainModule();
  TUniGUIMainModule(const TUniGUIMainModule&) = delete;
  TUniGUIMainModule& operator=(const TUniGUIMainModule&) = delete;
};

}  // namespace web
