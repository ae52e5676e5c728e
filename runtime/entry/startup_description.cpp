/*
 * Turns the renderer request into the startup description, mixing copied settings with functions
 * the receiver can call later. read_renderer_backend must have run first, since nothing here reads
 * the configuration file and an unfilled request would pass on its defaults.
 */
#include "runtime/entry/startup_services.h"

#include "runtime/effects/render_profile.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/native_host.h"
#include "runtime/entry/presentation/device_observer.h"
#include "runtime/entry/renderer_request.h"

namespace vorla {
namespace {

// The session names the Vulkan flag and adapter before the mask.
bool select_backend_for_session(bool vulkan, uint32_t adapter, uint64_t vulkan_adapter_mask) {
  // The last two arguments trade places here. Both are integers, so passing them in the wrong
  // order would still compile.
  return select_backend_with_adapters(vulkan, vulkan_adapter_mask, adapter);
}

}  // namespace

void fill_startup_description(StartupDescription& description, uint32_t sdk_version) {
  const RendererRequest& request = renderer_request();
  // Resetting the whole description first keeps values from an earlier fill out of members that
  // are not assigned below.
  description = StartupDescription{};
  description.sdk_version = sdk_version;
  description.vulkan_configured = vulkan_backend_configured() ? 1 : 0;
  description.discovery_endpoint = request.discovery_endpoint;
  description.gpu_preference = request.gpu_preference;
  description.profiling_output_directory = request.ir_host.profiling_output_directory;
  description.render_profile_factory = games::mp2::make_render_profile;
  description.native_selected = native_backend_selected;
  description.presentation_observer_factory = native::create_presentation_observer;
  description.select_native_adapter = select_native_backend;
  ExecutionHostSettings host;
  host.execution_mode = static_cast<uint32_t>(request.ir_host.execution_mode);
  host.profiler = request.ir_host.profiler_options();
  description.execution_host = host;
  description.select_backend = select_backend_for_session;
  description.launcher_enabled = request.launcher_enabled ? 1 : 0;
}

}  // namespace vorla
