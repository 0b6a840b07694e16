/*
 * Collects the form factories in registration order in one process-wide registry.
 */
#include "app/TUniGUIRegistry.h"

namespace web {

void TUniGUIRegistry::AddAppFormClass(std::string name, FormFactory factory) {
  forms_.push_back({std::move(name), std::move(factory)});
}

const TUniGUIRegistry::TFormClass* TUniGUIRegistry::MainFormClass() const {
  // A later AddAppFormClass may reallocate the vector and leave this pointer dangling.
  return forms_.empty() ? nullptr : &forms_.front();
}

TUniGUIRegistry& Registry() {
  static TUniGUIRegistry registry;
  return registry;
}

void RegisterAppFormClass(std::string name, TUniGUIRegistry::FormFactory factory) {
  Registry().AddAppFormClass(std::move(name), std::move(factory));
}

}  // namespace web
