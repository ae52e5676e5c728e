#pragma once
// Precompiled for the runtime's Windows libraries (vorla_library without
// PORTABLE). The platform headers cost most of a unit's compile time: winnt.h
// alone brings in every x86 intrinsic header. Vulkan comes without its
// prototypes, as everywhere in the runtime (runtime/vk/vulkan_api.h).
// Every Windows unit of the test build therefore sees the platform's macros
// (near, far, and the A/W names such as DrawState): the runtime's Windows code
// names nothing after them.

#include <windows.h>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include "cmake/precompiled/standard_library.h"
