// The once-only initialisation that every export runs first.

#include <windows.h>

#include <stdexcept>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/entry/renderer_request.h"
#include "runtime/entry/runtime_module.h"
#include "runtime/entry/startup_movies/startup_movies.h"
#include "runtime/entry/startup_services.h"
#include "runtime/entry/startup_state.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla {

// The result is whatever read_renderer_backend reports, and it is asked last, once the bootstrap
// configuration, the interface language and the startup movie handling are in place. No exception
// is caught here: one thrown by a step skips the steps after it and reaches the caller.
bool initialize_runtime() {
  const HMODULE module = runtime_module_handle();
  load_bootstrap_configuration(module);
#if defined(VORLA_TEST_SEAMS)
  if (initialization_refused_for_testing()) throw std::runtime_error("initialisation refused");
#endif
  launcher::resolve_interface_language(settings_file_path().c_str());
  install_skip_startup_movies();
  // Both switches are printed as 1 or 0, read after the bootstrap configuration has been loaded.
  log_message(LogLevel::Info,
              "Ostrapel 0.7.0 experimental renderer build; artwork=%d world_aspect=%d; "
              "gameplay timing untouched",
              artwork_aspect_enabled() ? 1 : 0, world_aspect_enabled() ? 1 : 0);
  return read_renderer_backend(module);
}

}  // namespace vorla
