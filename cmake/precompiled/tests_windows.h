#pragma once
// Precompiled for the Windows test programs (vorla_test without PORTABLE):
// the test programs' header and the platform's. These programs test the
// runtime's Windows code, which is compiled with the platform's macros too,
// so the names both sides see agree; the portable test programs keep the
// header without it.

#include <windows.h>

#include "cmake/precompiled/tests.h"
