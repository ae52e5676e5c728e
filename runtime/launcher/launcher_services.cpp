// Until the rest of the launcher is part of the runtime there is no dialog
// hook and no display list: the game keeps its own launcher.

#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {

void install_launcher_hook() {}

void run_launcher_configuration_step() {}

}  // namespace vorla::launcher
