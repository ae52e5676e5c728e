#pragma once
// The records the bridge shares with the device: image slices, CPU texture
// levels, the renderer's capabilities and configuration, the presentation
// policy, the ambient-occlusion settings, the effect camera, timing.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "runtime/ir/effect_scope.h"
#include "runtime/ir/execution_handles.h"
#include "runtime/ir/sub_records.h"
#include "runtime/effects/gtao_settings.h"

namespace vorla::vk::irbridge {

// One level and layer of a shared IR image.
struct ImageSliceRef {
  std::shared_ptr<execution::Image> image;
  uint32_t level = 0;
  uint32_t layer = 0;

  // The image exists, the level is below 32 and its level count, and the
  // layer below 6 for a cube image and below 1 otherwise.
  bool valid() const;
  // The slice's extent at its level; 0 for an invalid slice.
  uint32_t width() const;
  uint32_t height() const;
};

// The CPU image of one texture level. Its bytes are either its own or a
// view into storage its texture keeps for the whole chain: programs fill a
// lockable texture's levels through level 0's pointer, as Direct3D 8 lays
// them out one after another. Not copyable, since a copy's view would point
// into the original; moving keeps the view valid.
struct TextureLevel {
  TextureLevel() = default;
  TextureLevel(uint32_t width, uint32_t height, uint32_t row_pitch, std::vector<uint8_t> storage)
      : width(width), height(height), row_pitch(row_pitch) {
    own(std::move(storage));
  }
  TextureLevel(const TextureLevel&) = delete;
  TextureLevel& operator=(const TextureLevel&) = delete;
  TextureLevel(TextureLevel&&) noexcept = default;
  TextureLevel& operator=(TextureLevel&&) noexcept = default;

  // The level keeps `storage` as its bytes.
  void own(std::vector<uint8_t> storage) {
    owned = std::move(storage);
    bytes = owned;
  }
  // The level's bytes are `view`, kept by someone else.
  void view(std::span<uint8_t> view) {
    owned.clear();
    bytes = view;
  }
  bool is_view() const { return owned.empty() && !bytes.empty(); }

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;
  std::span<uint8_t> bytes;

 private:
  std::vector<uint8_t> owned;
};

struct LevelUpload {
  uint32_t level = 0;
  const TextureLevel* source = nullptr;
  uint32_t layer = 0;
  // The region of the level that is sent, on block edges; a width of 0
  // sends the whole level.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The device's ambient-occlusion settings (the GTAO record of the launcher's
// settings reader).
using GtaoSettings = launcher::GtaoSettings;

// What the renderer can do, from its capability inspection. All zero until
// the device is initialised.
struct RendererCapabilities {
  uint32_t largest_image = 0;
  uint32_t largest_cube_image = 0;
  uint32_t largest_framebuffer_width = 0;
  uint32_t largest_framebuffer_height = 0;
  uint32_t largest_vertex_stride = 0;
  uint32_t texture_format_support = 0;  // one bit per IR image format
  uint32_t sample_count_mask = 0;
  uint8_t user_clip_planes = 0;
  uint8_t occlusion_queries = 0;
  uint8_t line_rasterization = 0;
  uint8_t color_blit = 0;
};
static_assert(sizeof(RendererCapabilities) == 32);

// The IR capability block's words, as this device reads them: the two bit
// sets as they are; the largest extent bounds images, cube images and
// framebuffers alike; the feature word holds the four feature flags in bits
// 0 to 3 and the largest vertex stride in bits 16 to 31.
RendererCapabilities decode_renderer_capabilities(const ir::Capabilities& block);

inline constexpr uint64_t kAttachmentBudgetBytes = 268435456;  // 256 MiB
inline constexpr uint32_t kAttachmentBudgetCount = 128;

struct RendererConfiguration {
  uint8_t anisotropic_filtering = 0;
  uint8_t profile_available = 0;
  uint8_t reserved = 0;
  uint8_t overlay = 0;
  GtaoSettings gtao;
  uint8_t flags[3] = {};
  uint16_t word = 0;
  uint64_t attachment_budget_bytes = kAttachmentBudgetBytes;
  uint32_t attachment_budget_count = kAttachmentBudgetCount;
};

// The IR's execution policy carried by Initialize and Configure: the
// ambient-occlusion settings, the overlay switch, the attachment budget and
// the two sampler switches. The anisotropic-filtering setting is the
// renderer's anisotropy override; with the game's render profile available
// a draw's own anisotropic filter asks for the device's maximum, as the
// system device's road does.
ir::ExecutionPolicy execution_policy_of(const RendererConfiguration& configuration);

struct PresentationPolicy {
  ir::PresentationHostToken target;
  uint8_t present_mode = 0;  // 0 off, 1 on, 2 fast
  uint8_t exclusive = 0;
  uint32_t fps_limit = 0;
  uint8_t zero = 0;
};

// The render profile's effect camera, carried whole to the composition.
using EffectCamera = ir::AmbientOcclusionFrame;

struct TimingCategory {
  uint8_t enabled = 1;
  uint64_t calls = 0;
  uint64_t ticks = 0;  // performance-counter ticks
};

// Twelve categories numbered 0-3 and 8-15; 4-7 are not categories.
inline constexpr uint32_t kTimingSlots = 16;
using TimingTable = TimingCategory[kTimingSlots];

struct CallTimer {
  TimingCategory* category = nullptr;  // none: timing is off
  int64_t start = 0;
};

// Adds the call and, when `now` is not below the start, the ticks between;
// then detaches the timer so that a second stop does nothing.
void stop_call_timer(CallTimer& timer, int64_t now);
void stop_call_timer(CallTimer& timer);

struct BufferStatistics {
  uint64_t index_range_hits = 0;
  uint64_t index_range_misses = 0;
  uint64_t indices_scanned = 0;
  uint64_t rename_locks = 0;
  uint64_t no_overwrite_locks = 0;
  uint64_t discard_locks = 0;
  uint64_t bytes_locked = 0;
};

struct OperationCounters {
  uint64_t draws_submitted = 0;
  uint64_t clears = 0;
  uint64_t sampled_bindings = 0;
  uint64_t copies = 0;
  uint64_t presents = 0;
  uint64_t resets = 0;
  uint64_t draws_refused = 0;
  uint64_t pixel_imports = 0;
  uint64_t failed_pixel_imports = 0;
};

// A clear of the current attachments.
struct ClearRequest {
  uint32_t flags = 0;  // bit 0 target, bit 1 z-buffer, bit 2 stencil
  uint32_t color = 0;
  float depth = 1.0f;
  uint32_t stencil = 0;
  std::vector<ir::ClearRect> rects;
};

}  // namespace vorla::vk::irbridge
