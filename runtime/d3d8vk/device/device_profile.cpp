// The device's side of the render profile protocol at creation and
// destruction, the settings read with it, and the device's profiler session.

#include "runtime/core/profiling_settings.h"
#include "runtime/core/settings.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla::vk {

void PrimitiveDevice::configure_render_profile() {
  launcher::read_gtao_settings(gtao_settings_);
  // Without a profile nothing could drive the effect, so it stays off.
  if (profile_ != nullptr) {
    profile_->configure(gtao_settings_);
  } else {
    gtao_settings_.enabled = 0;
  }
  bridge_->set_ambient_occlusion_settings(gtao_settings_);
  constants_dirty_ = true;
  const bool anisotropic = read_setting_int(L"Visuals", L"AnisotropicFiltering", 0) != 0;
  bridge_->set_renderer_options(anisotropic, profile_ != nullptr && profile_->available());
}

void PrimitiveDevice::attach_render_profile() {
  if (profile_ == nullptr) return;
  profile_attached_ = 1;
  profile_->attach(*this, present_params_);
}

void PrimitiveDevice::release_render_profile() {
  if (profile_ == nullptr) return;
  if (profile_attached_ != 0) profile_->detach(*this);
  profile_attached_ = 0;
  profile_->device_destroyed(*this);
}

void PrimitiveDevice::start_profiler(const DeviceSettings& settings) {
  ProfilerOptions options = settings.profiler_options;
  if ((settings.profiler_options_valid & 0xFFu) == 0) read_profiling_settings(options, nullptr, false);
  start_profiler_session(profiler_, settings.profiler_output_folder.c_str(), options);
  profiler_active_ = true;
  bridge_->attach_profiler(&profiler_);
  session_->set_execution_profiling(&profiler_);
}

}  // namespace vorla::vk
