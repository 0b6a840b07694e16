#pragma once
// The classes the program registers before it starts: its server module, its session
// module and its forms. Registration is an explicit call, never a static initialiser.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sessions/TUniGUIMainModule.h"
#include "app/TUniGUIServerModule.h"
#include "ui/TUnimForm.h"

namespace web {

class TUniGUIRegistry {
 public:
  using ServerModuleFactory = std::function<std::unique_ptr<TUniGUIServerModule>()>;
  using MainModuleFactory = std::function<std::unique_ptr<TUniGUIMainModule>()>;
  using FormFactory = std::function<std::unique_ptr<ui::TUnimForm>()>;

  struct TFormClass {
    std::string name;
    FormFactory create;
  };

  void SetServerModuleClass(ServerModuleFactory factory) { serverModule_ = std::move(factory); }
  void SetMainModuleClass(MainModuleFactory factory) { mainModule_ = std::move(factory); }
  // The first mobile form registered becomes every session's main form.
  void AddAppFormClass(std::string name, FormFactory factory);

  const ServerModuleFactory& ServerModuleClass() const { return serverModule_; }
  const MainModuleFactory& MainModuleClass() const { return mainModule_; }
  const TFormClass* MainFormClass() const;

 private:
  ServerModuleFactory serverModule_;
  MainModuleFactory mainModule_;
  std::vector<TFormClass> forms_;
};

// The process's registry.
TUniGUIRegistry& Registry();

template <class T>
void RegisterServerModuleClass() {
  Registry().SetServerModuleClass([] { return std::make_unique<T>(); });
}

template <class T>
void RegisterMainModuleClass() {
  Registry().SetMainModuleClass([] { return std::make_unique<T>(); });
}

// A form class with the factory that builds one instance per session.
void RegisterAppFormClass(std::string name, TUniGUIRegistry::FormFactory factory);

}  // namespace web
