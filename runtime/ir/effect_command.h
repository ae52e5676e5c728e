#pragma once
// The effect command: the payload of an Effect operation. It asks the back
// end for optional lighting work on top of the game's own rendering (shadow
// receivers, sun maps, forward sun on translucent draws, model shadows, the
// scene depth winner, worker and program effects) and for diagnostics.
//
// An Effect operation shares one immutable command; the command owns its
// vectors and the owned draws it carries, so it outlives its producer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "runtime/ir/command_header.h"
#include "runtime/ir/owned_command.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

// Context kinds: what an effect context token names.
inline constexpr std::uint8_t kEffectContextReceiver = 0;
inline constexpr std::uint8_t kEffectContextSunMaps = 1;
inline constexpr std::uint8_t kEffectContextForwardSun = 2;
inline constexpr std::uint8_t kEffectContextModelShadow = 3;
inline constexpr std::uint8_t kEffectContextReceiverDiagnostic = 4;
inline constexpr std::uint8_t kLargestEffectContextKind = 4;

// A context the executor made and a reply named. All zero names none.
struct alignas(8) EffectContextToken {
  std::uint64_t session = 0;
  std::uint64_t identity = 0;
  std::uint64_t epoch = 0;
  std::uint8_t kind = 0;

  bool operator==(const EffectContextToken&) const = default;
};
static_assert(sizeof(EffectContextToken) == 32);

constexpr bool is_complete(const EffectContextToken& token) {
  return token.session != 0 && token.identity != 0 && token.epoch != 0;
}
constexpr bool is_empty(const EffectContextToken& token) {
  return (token.session | token.identity | token.epoch) == 0 && token.kind == 0;
}

using EffectMatrix = std::array<float, 16>;  // row-major 4x4

struct EffectCamera {
  EffectMatrix matrix{};
  float viewport[4] = {};  // x, y, width, height
  float scales[2] = {1.0f, -1.0f};
  float offsets[2] = {};
  float depth_min = 0.0f;
  float depth_max = 1.0f;
  float epsilons[2] = {1e-12f, 1e-20f};
  std::uint32_t kind = 0;  // 0 to 2; 2 needs an invertible matrix
  std::uint32_t view_count = 1;
  std::uint32_t reserved[2] = {};
};
static_assert(sizeof(EffectCamera) == 128);

// A camera as a command carries it: with its origin and identity.
struct ValidatedCamera {
  EffectCamera camera;
  double origin[3] = {};
  std::uint64_t identity = 0;
};
static_assert(sizeof(ValidatedCamera) == 160);

struct EffectMetadata {
  std::uint64_t values[3] = {};  // values[0] is the frame
  std::uint8_t flags[7] = {};
  float scalar = 0.0f;
  float first[3] = {};
  float second[3] = {};
};

// The key of a cohort of retained draws; words[3] and words[4] are the
// frame and generation values of the sun maps the cohort is lit with.
struct CohortKey {
  std::uint64_t words[7] = {};

  bool operator==(const CohortKey&) const = default;
};

struct EffectIndexRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// Caster or diagnostic geometry of a command. The unnamed values travel
// unchanged to the sun passes, which give them their use.
struct DepthBatch {
  ResourceRef vertex_buffer;
  ResourceRef index_buffer;
  ResourceRef second_vertex_buffer;  // optional
  std::uint64_t offsets[5] = {};
  std::uint64_t value = 0;
  std::uint32_t vertex_stride = 0;
  std::uint32_t stride_value = 0;
  std::uint32_t position_offset = 0;
  std::uint32_t position_value = 0;
  std::uint32_t index_count = 0;
  std::uint32_t count_value = 0;
  std::uint32_t second_stride = 0;
  std::uint32_t second_value = 0;
  std::uint8_t primitive_kind = 0;  // 0 to 5
  std::uint8_t mode = 0;            // 0 to 2
  std::uint8_t index_size = 0;
  std::vector<EffectIndexRange> index_ranges;
  std::vector<EffectMatrix> instances;  // 1 to 2048
  std::vector<EffectMatrix> clips;      // empty or one per instance
  std::vector<std::array<float, 4>> bends;
  ResourceRef alpha_texture;  // optional
  SampleBinding alpha_sampler;  // its image is not read
  std::uint32_t alpha_value = 0;
  float alpha_scalar = 0.0f;
  std::uint8_t comparison = 0;  // 0 to 7
  std::uint8_t flag = 0;
  std::vector<float> alpha_scales;
  float alpha_reference = 0.0f;
};

// Alternative 0: a shadow receiver action.
inline constexpr std::uint8_t kReceiverBegin = 0;
inline constexpr std::uint8_t kReceiverClearAuxiliary = 1;
inline constexpr std::uint8_t kReceiverRefresh = 2;
inline constexpr std::uint8_t kReceiverReadopt = 3;
inline constexpr std::uint8_t kReceiverQuery = 4;
inline constexpr std::uint8_t kReceiverRelease = 5;

struct ReceiverCommand {
  std::uint8_t action = 0;
  EffectContextToken context;  // all zero: the current receiver
  ResourceRef color_target;
  ResourceRef depth_target;
  std::uint32_t color_level = 0;
  std::uint32_t color_layer = 0;
  std::uint32_t depth_level = 0;
  std::uint32_t depth_layer = 0;
  ValidatedCamera camera;
  std::uint8_t mode = 0;
  EffectMatrix matrix{};
  std::uint64_t provenance_serial = 0;
  std::uint64_t provenance_key = 0;
  std::uint64_t expected_surface = 0;  // 0 for any
};

inline constexpr std::uint8_t kSceneDepthBegin = 0;
inline constexpr std::uint8_t kSceneDepthEnd = 1;
inline constexpr std::uint8_t kSceneDepthMode = 2;
inline constexpr std::uint8_t kSceneDepthInspect = 3;

struct SceneDepthBoundary {
  std::uint8_t action = 0;
  std::uint8_t mode = 0;
  std::uint64_t frame = 0;
  std::uint8_t diagnostic_pixels = 0;
  std::uint32_t pixel_budget = 1;
};

struct SunCascade {
  std::vector<DepthBatch> batches;
  EffectMatrix matrix{};
  std::uint32_t resolution = 0;
  float depth_range[2] = {};
  float second_range[2] = {};
};

struct SunMapPlan {
  std::vector<SunCascade> cascades;
  std::uint64_t frame = 0;
  std::uint64_t values[2] = {};
  std::uint8_t mode = 0;
  std::uint8_t shared_budget = 0;
};

struct WaterOptics {
  float first[2] = {};
  float second[3] = {};
};

inline constexpr std::uint8_t kSunConsumerPassLocal = 0;
inline constexpr std::uint8_t kSunConsumerOnReceiver = 1;
inline constexpr std::uint8_t kSunConsumerWithMaps = 2;

struct SunConsumer {
  std::uint8_t mode = 0;
  EffectContextToken sun_maps;
  EffectContextToken receiver;
  EffectContextToken model_shadow;  // optional
  ValidatedCamera camera;
  EffectMatrix view{};
  EffectMatrix second_matrix{};
  std::vector<DepthBatch> batches;
  std::uint64_t frame = 0;
  float values[2] = {};
  WaterOptics water;
  std::uint8_t has_water = 0;
  ValidatedCamera second_camera;
  std::uint8_t has_second_camera = 0;
  std::uint8_t options[2] = {};
  std::uint8_t readback = 0;
};

struct ForwardConsumer {
  EffectContextToken sun_maps;
  ValidatedCamera camera;
  EffectMatrix matrix{};
  std::uint64_t value = 0;
  float values[2] = {};
};

struct ForwardCohort {
  CohortKey key;
  OwnedCommand draw;
  EffectContextToken forward_sun;  // may be empty
  std::uint64_t check = 0;         // equals key word 7
  std::uint64_t proof = 0;
  std::uint8_t proof_waived = 0;
};

struct ForwardBarrier {
  std::uint8_t reason = 0;  // 0 to 8, not interpreted
};

struct ForwardFlush {
  EffectContextToken forward_sun;
};

struct ModelCohort {
  CohortKey key;
  OwnedCommand draw;
  std::uint8_t carries_draw = 0;
  std::uint8_t reset = 0;
};

struct ModelShadowPlan {
  CohortKey key;
  ValidatedCamera camera;
  EffectMatrix first_matrix{};
  EffectMatrix second_matrix{};
  float triple[3] = {};
  std::uint32_t resolution = 0;
  float scale = 0.0f;
  float value = 0.0f;
  std::uint8_t option = 0;
};

struct WorkerSunDepth {
  EffectMetadata metadata;
  std::uint64_t frame = 0;
};

struct ProgramEffectDraw {
  OwnedCommand draw;
  EffectMetadata metadata;
};

struct DepthDiagnostic {
  std::vector<DepthBatch> batches;
  EffectMatrix matrix{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t plane_capture = 0;
  std::uint8_t corrections = 0;
};

inline constexpr std::uint8_t kReceiverDiagnosticCurrent = 0;
inline constexpr std::uint8_t kReceiverDiagnosticLive = 1;
inline constexpr std::uint8_t kReceiverDiagnosticRetain = 2;
inline constexpr std::uint8_t kReceiverDiagnosticRetained = 3;

struct ReceiverDiagnostic {
  EffectContextToken source;
  std::uint8_t readback = 0;
  std::uint32_t pixel_budget = 1;
  std::uint8_t action = 0;
};

struct ReleaseEffectContext {
  EffectContextToken context;
};

using EffectPayload =
    std::variant<ReceiverCommand, SceneDepthBoundary, SunMapPlan, SunConsumer, ForwardConsumer, ForwardCohort,
                 ForwardBarrier, ForwardFlush, ModelCohort, ModelShadowPlan, WorkerSunDepth, ProgramEffectDraw,
                 DepthDiagnostic, ReceiverDiagnostic, ReleaseEffectContext>;
static_assert(std::variant_size_v<EffectPayload> == 15);

// The alternative index a command reports: 0 to 14, or this for a command
// that holds no alternative.
inline constexpr std::uint8_t kEffectValueless = 0xFF;

struct EffectCommand {
  EffectPayload payload;

  std::uint8_t index() const {
    return payload.valueless_by_exception() ? kEffectValueless : static_cast<std::uint8_t>(payload.index());
  }
};

// What the owned budget counts for every command besides its vectors.
inline constexpr std::uint64_t kEffectCommandRecordBytes = 3872;

}  // namespace vorla::ir
