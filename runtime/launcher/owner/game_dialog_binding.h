#pragma once
// Game-dialog mode: how the owner's graphics selection reaches the game's
// startup dialog and the launcher's hidden controls: the hidden GPU list
// from the last discovery result, and the binding of the chosen renderer
// and display to the game's dialog and the embedded settings dialog.

#include "runtime/launcher/launcher_context.h"

namespace vorla::launcher {

// Refills the hidden GPU list (made on first use) with "Automatic" and the
// discovery result's GPUs, the GPU preference selected. Nothing with a
// settings backend.
void fill_configuration_gpu_list(LauncherContext& context);

// Binds the graphics selection to the game's startup dialog once discovery
// has a usable renderer for it; nothing while a request is pending, an
// apply runs or the selection is already bound.
void apply_renderer_choice(LauncherContext& context);

// Whether a dialog attachment or import, the step, a renderer apply or a
// Save is running, so that retirement and imports must wait.
bool launcher_attachment_active(const LauncherContext& context);

}  // namespace vorla::launcher
