#pragma once
// The session module: one per browser session; it holds nothing of its own.
#include "sessions/TUniGUIMainModule.h"

class TUniMainModule : public web::TUniGUIMainModule {
 public:
  TUniMainModule();
  ~TUniMainModule() override;
};
