/*
 * Gives the main module's destructor its default body, out of line.
 */
#include "TUniGUIMainModule.h"

namespace web {

TUniGUIMainModule::~TUniGUIMainModule() = default;

}  // namespace web
