// The rules of an effect scope: its action and effect kind, the ambient-
// occlusion frame it hands to the composition, its camera and clear depth.

#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

constexpr std::uint8_t kLargestEffectKind = 5;
constexpr std::uint32_t kLargestAoView = 63;

bool ambient_occlusion_frame_valid(const AmbientOcclusionFrame& frame) {
  const std::uint32_t divisor = frame.resolution_divisor;
  return frame.width != 0 && frame.height != 0 && rules::all_finite(frame.projection, 16) &&
         rules::unit_interval(frame.depth_near) && rules::unit_interval(frame.depth_far) &&
         frame.depth_near <= frame.depth_far && std::isfinite(frame.radius) && frame.radius > 0.0f &&
         frame.denoise_passes >= 1 && frame.denoise_passes <= 3 && frame.smooth_radius <= 3 &&
         frame.quality <= 3 && (divisor == 1 || divisor == 2 || divisor == 4) && frame.view <= kLargestAoView &&
         (frame.temporal_neighborhood_radius == 1 || frame.temporal_neighborhood_radius == 2) &&
         std::isfinite(frame.temporal_variance_clamp) && frame.temporal_variance_clamp >= 0.0f;
}

}  // namespace

CommandVerdict validate_effect_scope(const EffectScope& scope, const CommandValidationContext&) {
  if (scope.scope_action > kScopeActionAmbientOcclusion || scope.effect_kind > kLargestEffectKind)
    return refuse(kUnsupportedOperation, "Invalid effect operation/boundary");
  // The composition reads the frame whatever the flag says.
  if ((scope.has_ao_frame != 0 || scope.scope_action == kScopeActionAmbientOcclusion) &&
      !ambient_occlusion_frame_valid(scope.ao_frame))
    return refuse(kOutOfRange, "Invalid ambient occlusion frame");
  if (scope.has_camera != 0 && !rules::all_finite(scope.camera_rows, 16))
    return refuse(kOutOfRange, "Nonfinite effect camera");
  if (!rules::unit_interval(scope.clear_depth)) return refuse(kOutOfRange, "Invalid effect clear depth");
  return accept();
}

}  // namespace vorla::ir
