// The device's side of the render profile protocol at creation and
// destruction, and the settings read with it.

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

}  // namespace vorla::vk
