// Until the launcher's configuration owner is part of the runtime its step
// does nothing.

#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {

void run_launcher_configuration_step() {}

}  // namespace vorla::launcher
