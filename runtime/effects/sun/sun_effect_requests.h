#pragma once
// What the effect executor hands the sun passes and what it reads back:
// the sun map request, the forward sun context and draw, and the model
// shadow request with its context.
//
// The executor and the sun map pool name the map context's values
// differently. One correspondence holds everywhere (`sun_map_values`):
//   executor's first value   = the context's receiver_request_id
//   generation value         = generation
//   frame value              = receiver_identity
//   fourth value             = the layout's bytes
//   32-bit value             = the layout's count
// A sun map plan's frame therefore becomes the pool's receiver_identity and
// its first value the receiver_request_id. The plan carries no byte budget
// of its own: its second value is the budget when the plan shares the sun
// budget (then it must be non-zero), else the maps get kSunProducerByteBudget,
// the bytes of four 4096 x 4096 maps.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/sun_forward.h"
#include "runtime/ir/effect_command.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {

struct SunMapCascade;

inline constexpr uint64_t kSunProducerByteBudget = 4ull * 4096 * 4096 * 4;

struct PrimitiveRenderer::SunMapRequest {
  const SunMapCascade* cascades = nullptr;
  uint32_t count = 0;
  uint64_t byte_budget = 0;
  uint8_t layout_mode = 0;
  uint64_t receiver_request_id = 0;
  uint64_t receiver_identity = 0;
  bool unbounded = false;
};

struct SunMapValues {
  uint64_t first = 0;
  uint64_t generation = 0;
  uint64_t frame = 0;
  uint64_t fourth = 0;
  uint32_t value = 0;
};

// The values of a published context as the executor reports them.
SunMapValues sun_map_values(const PrimitiveRenderer::SunMapContext& context);

// One draw lit with forward sun: the shader model 2/3 draw with the forward
// variant as its program, and the cohort's sun map values.
struct PrimitiveRenderer::SunForwardDraw {
  std::shared_ptr<SunForwardContext> context;
  uint64_t cohort_frame = 0;
  uint64_t cohort_generation = 0;
  const Shader23DrawRequest* draw = nullptr;
  float color[4] = {};
};

// One retained model draw of a model shadow: its shader model 2/3 draw with
// its geometry, colour and the owner that keeps every draw's bytes alive,
// and the source word that names the game program it ran (the model's
// parts are told apart by it).
struct ModelShadowDraw {
  Shader23DrawRequest draw;
  std::shared_ptr<const PrimitiveRenderer::ShaderGeometry23> geometry;
  float color[4] = {};
  uint32_t source = 0;
};

struct PrimitiveRenderer::ModelShadowRequest {
  std::span<const ModelShadowDraw> draws;
  std::shared_ptr<const void> owner;
  ir::ValidatedCamera camera;
  ir::EffectMatrix first_matrix{};
  ir::EffectMatrix second_matrix{};
  uint64_t cohort_words[3] = {};  // key words 3, 4 and 7
  double origin[3] = {};
  float triple[3] = {};
  uint32_t resolution = 0;
  float values[2] = {};
  uint8_t option = 0;
};

// What a sun composite pass read back: 16 bytes a pixel.
struct SunLiveReadback {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;
  std::vector<uint8_t> bytes;
};

// One sun composite. The maps, the two values, the optional water and
// readback serve every entry; the batches and matrices the pass with maps;
// the cameras, frame, model shadow and options the pass-local one.
struct PrimitiveRenderer::SunLiveRequest {
  std::shared_ptr<SunMapContext> sun_maps;
  float values[2] = {};
  const ir::WaterOptics* water = nullptr;
  SunLiveReadback* readback = nullptr;
  std::span<const DepthDiagnosticBatch> batches;
  ir::EffectMatrix view{};
  ir::EffectMatrix second_matrix{};
  std::shared_ptr<NativeReceiverSurface> receiver;  // the receiver's surface, on a receiver
  const ir::ValidatedCamera* camera = nullptr;
  const ir::ValidatedCamera* second_camera = nullptr;
  uint64_t frame = 0;
  std::shared_ptr<NativeModelShadowContext> model_shadow;
  uint8_t options[2] = {};
};

}  // namespace vorla::vk
