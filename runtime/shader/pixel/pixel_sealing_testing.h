#pragma once
// Test seam: changes the sealed description just before the module builder
// sees it, standing in for a lowering fault that an accepted program cannot
// produce. Compiled into test builds only; null removes the hook.

#include "runtime/ir/shader/module.h"

namespace vorla::shader {

using PixelDescriptionHook = void (*)(ir::shader::Module& description);
void set_pixel_description_hook_for_testing(PixelDescriptionHook hook);

}  // namespace vorla::shader
