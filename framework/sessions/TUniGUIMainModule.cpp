/*
 * The virtual destructor lets an application's module be deleted through this base.
 */
#include "sessions/TUniGUIMainModule.h"

namespace web {

TUniGUIMainModule::~TUniGUIMainModule() = default;

}  // namespace web
