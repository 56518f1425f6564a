/*
 * Anchors the interface's vtable here; an inline destructor would emit copies in every user.
 */
#include "IJovHalWrapper.h"

IJovHalWrapper::~IJovHalWrapper() {}
