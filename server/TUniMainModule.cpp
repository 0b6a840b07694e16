/*
 * Defines the session module's constructor and destructor out of line, both defaulted.
 */
#include "TUniMainModule.h"

TUniMainModule::TUniMainModule() = default;
TUniMainModule::~TUniMainModule() = default;
