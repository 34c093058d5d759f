// Which portals a meter-read operation may touch: the caller's scope.
#pragma once

#include "access/access.h"

namespace meter::read {

// All portals (the built-in "system" caller), or only the caller's own.
using Scope = access_rules::Scope;

}  // namespace meter::read
