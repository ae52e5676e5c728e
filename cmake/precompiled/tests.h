#pragma once
// Precompiled for the test programs (vorla_test): GoogleTest and the standard
// library, and in the Windows builds Vulkan's declarations. The platform's
// own header stays out (the Windows test programs add it: tests_windows.h):
// its macros (near, far, DrawState, ...) would rewrite names in the tests of
// portable code, which never includes it.

#include "cmake/precompiled/standard_library.h"

#ifdef _WIN32
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
