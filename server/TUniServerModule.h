#pragma once
// The job images server module: ports, TLS files, temp folder, title and page messages.
#include "app/TUniGUIServerModule.h"

class TUniServerModule : public web::TUniGUIServerModule {
 public:
  TUniServerModule();
  void FirstInit(const web::TUniGUIRegistry& registry, const web::TServerOptions& options) override;
};
