#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/record_rules.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

AmbientOcclusionFrame valid_frame() {
  AmbientOcclusionFrame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.projection[0] = 1.0f;
  frame.projection[15] = 1.0f;
  return frame;
}

EffectScope composition() {
  EffectScope scope;
  scope.scope_action = kScopeActionAmbientOcclusion;
  scope.has_ao_frame = 1;
  scope.ao_frame = valid_frame();
  return scope;
}

using ScopeCase = RuleCase<EffectScope>;

CommandVerdict scope_verdict(const EffectScope& scope) { return validate_effect_scope(scope, context()); }

// The same scope as the command that carries it.
CommandVerdict command_verdict(const EffectScope& scope) { return validate_command(operation_of(scope), context()); }

TEST(EffectScopeRules, ActionPhaseAndCameraTable) {
  const char* const operation = "Invalid effect operation/boundary";
  const char* const frame = "Invalid ambient occlusion frame";
  const ScopeCase cases[] = {
      {"boundary", [] { return EffectScope{}; }, 0, ""},
      {"finish with effect kind 5 and a phase",
       [] {
         EffectScope s;
         s.scope_action = kScopeActionFinish;
         s.effect_kind = 5;
         s.boundary_phase = 200;
         return s;
       },
       0, ""},
      {"composition", composition, 0, ""},
      {"action 3", [] { EffectScope s; s.scope_action = 3; return s; }, 14, operation},
      {"effect kind 6", [] { EffectScope s; s.effect_kind = 6; return s; }, 14, operation},
      {"action 3 wins over every other fault",
       [] {
         EffectScope s;
         s.scope_action = 3;
         s.has_ao_frame = 1;
         s.has_camera = 1;
         s.camera_rows[0] = kNan;
         s.clear_depth = kNan;
         return s;
       },
       14, operation},
      {"composition without the flag is still held to the frame rules",
       [] {
         EffectScope s;
         s.scope_action = kScopeActionAmbientOcclusion;
         return s;
       },
       9, frame},
      {"composition without the flag and a valid frame",
       [] {
         EffectScope s = composition();
         s.has_ao_frame = 0;
         return s;
       },
       0, ""},
      {"boundary with a flagged empty frame", [] { EffectScope s; s.has_ao_frame = 1; return s; }, 9, frame},
      {"boundary ignores an unflagged frame", [] { EffectScope s; s.ao_frame.quality = 99; return s; }, 0, ""},
      {"NaN camera", [] { EffectScope s = composition(); s.has_camera = 1; s.camera_rows[9] = kNan; return s; }, 9,
       "Nonfinite effect camera"},
      {"NaN camera without the flag", [] { EffectScope s = composition(); s.camera_rows[9] = kNan; return s; }, 0, ""},
      {"frame checked before the camera",
       [] {
         EffectScope s = composition();
         s.ao_frame.width = 0;
         s.has_camera = 1;
         s.camera_rows[0] = kInfinity;
         return s;
       },
       9, frame},
      {"clear depth 0", [] { EffectScope s = composition(); s.clear_depth = 0.0f; return s; }, 0, ""},
      {"clear depth 1.5", [] { EffectScope s; s.clear_depth = 1.5f; return s; }, 9, "Invalid effect clear depth"},
      {"NaN clear depth", [] { EffectScope s; s.clear_depth = kNan; return s; }, 9, "Invalid effect clear depth"},
  };
  expect_verdicts(cases, scope_verdict, command_verdict);
}

TEST(EffectScopeRules, AmbientOcclusionFrameTable) {
  struct FrameCase {
    const char* name;
    void (*change)(AmbientOcclusionFrame&);
    bool accepted;
  };
  const FrameCase cases[] = {
      {"valid", [](AmbientOcclusionFrame&) {}, true},
      {"zero width", [](AmbientOcclusionFrame& f) { f.width = 0; }, false},
      {"zero height", [](AmbientOcclusionFrame& f) { f.height = 0; }, false},
      {"NaN projection", [](AmbientOcclusionFrame& f) { f.projection[11] = kNan; }, false},
      {"infinite projection", [](AmbientOcclusionFrame& f) { f.projection[0] = -kInfinity; }, false},
      {"near equal to far", [](AmbientOcclusionFrame& f) { f.depth_near = f.depth_far = 0.5f; }, true},
      {"near above far", [](AmbientOcclusionFrame& f) { f.depth_near = 0.6f; f.depth_far = 0.5f; }, false},
      {"negative near", [](AmbientOcclusionFrame& f) { f.depth_near = -0.1f; }, false},
      {"far above 1", [](AmbientOcclusionFrame& f) { f.depth_far = 1.5f; }, false},
      {"NaN far", [](AmbientOcclusionFrame& f) { f.depth_far = kNan; }, false},
      {"zero radius", [](AmbientOcclusionFrame& f) { f.radius = 0.0f; }, false},
      {"infinite radius", [](AmbientOcclusionFrame& f) { f.radius = kInfinity; }, false},
      {"no denoise pass", [](AmbientOcclusionFrame& f) { f.denoise_passes = 0; }, false},
      {"one denoise pass", [](AmbientOcclusionFrame& f) { f.denoise_passes = 1; }, true},
      {"four denoise passes", [](AmbientOcclusionFrame& f) { f.denoise_passes = 4; }, false},
      {"smooth radius 3", [](AmbientOcclusionFrame& f) { f.smooth_radius = 3; }, true},
      {"smooth radius 4", [](AmbientOcclusionFrame& f) { f.smooth_radius = 4; }, false},
      {"quality 3", [](AmbientOcclusionFrame& f) { f.quality = 3; }, true},
      {"quality 4", [](AmbientOcclusionFrame& f) { f.quality = 4; }, false},
      {"divisor 2", [](AmbientOcclusionFrame& f) { f.resolution_divisor = 2; }, true},
      {"divisor 3", [](AmbientOcclusionFrame& f) { f.resolution_divisor = 3; }, false},
      {"divisor 4", [](AmbientOcclusionFrame& f) { f.resolution_divisor = 4; }, true},
      {"divisor 0", [](AmbientOcclusionFrame& f) { f.resolution_divisor = 0; }, false},
      {"view 63", [](AmbientOcclusionFrame& f) { f.view = 63; }, true},
      {"view 64", [](AmbientOcclusionFrame& f) { f.view = 64; }, false},
      {"any frame flags", [](AmbientOcclusionFrame& f) { f.frame_flags[0] = f.frame_flags[1] = 0xFF; }, true},
      {"neighbourhood radius 2", [](AmbientOcclusionFrame& f) { f.temporal_neighborhood_radius = 2; }, true},
      {"neighbourhood radius 0", [](AmbientOcclusionFrame& f) { f.temporal_neighborhood_radius = 0; }, false},
      {"neighbourhood radius 3", [](AmbientOcclusionFrame& f) { f.temporal_neighborhood_radius = 3; }, false},
      {"negative variance clamp", [](AmbientOcclusionFrame& f) { f.temporal_variance_clamp = -0.1f; }, false},
      {"NaN variance clamp", [](AmbientOcclusionFrame& f) { f.temporal_variance_clamp = kNan; }, false},
      {"large variance clamp", [](AmbientOcclusionFrame& f) { f.temporal_variance_clamp = 1e30f; }, true},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectScope scope = composition();
    c.change(scope.ao_frame);
    if (c.accepted) EXPECT_VERDICT(validate_effect_scope(scope, context()), 0, "", -1);
    else EXPECT_VERDICT(validate_effect_scope(scope, context()), 9, "Invalid ambient occlusion frame", -1);
  }
}

}  // namespace
}  // namespace vorla::ir
