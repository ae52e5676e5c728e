#pragma once
// Precompiled for the portable libraries of the runtime (vorla_library
// PORTABLE): the standard library only, as the portable code includes no
// platform header.

#include "cmake/precompiled/standard_library.h"
