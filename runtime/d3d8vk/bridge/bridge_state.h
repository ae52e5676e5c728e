#pragma once
// The bridge's state, shared by its source files and by nothing else.

#include <array>
#include <memory>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/stream/client.h"
#include "runtime/vk/conversion_memo.h"

namespace vorla::vk::irbridge {

inline constexpr uint32_t kLeaseLimit = 32;
inline constexpr uint32_t kBoundTextureCount = 8;

// Counted copies of a submission's leases, for a record whose packet keeps
// its own until it has run.
struct LeaseCopies {
  std::array<std::shared_ptr<execution::ResourceLease>, kLeaseLimit> leases;
  uint32_t count = 0;

  execution::RetainedLeases span() const { return {leases.data(), count}; }
};

// The leases of one submission, so that what the operation names outlives
// the game's references until it has run. They are named where their
// owners keep them, which must stay put until the submission returns:
// collecting them counts nothing, and a draw's session takes a count only
// of those it does not hold yet.
class RetainedLeases {
 public:
  void retain(const std::shared_ptr<execution::ResourceLease>& lease);
  execution::LeaseRefs refs() const { return {leases_.data(), count_}; }
  LeaseCopies copies() const;
  uint32_t count() const { return count_; }

 private:
  std::array<const std::shared_ptr<execution::ResourceLease>*, kLeaseLimit> leases_{};
  uint32_t count_ = 0;
};

struct Bridge::State {
  explicit State(ir::Client& client) : client(&client) {}

  ir::Client* client;
  ResourceRegistry registry;
  const Profiler* profiler = nullptr;
  TimingTable timing;
  BufferStatistics buffer_statistics;
  OperationCounters counters;
  RendererCapabilities capabilities;
  RendererConfiguration configuration;
  PresentationPolicy presentation_policy;
  ImageSliceRef color_target;
  ImageSliceRef depth_target;
  ImageSliceRef backbuffer;
  std::array<ir::SampleBinding, ir::kSamplerSlotCount> sample_slots{};
  std::array<std::shared_ptr<execution::Image>, kBoundTextureCount> textures;
  // The sampler key each sample slot was converted from, for the stages in
  // `sampled_key_mask`; a slot whose key is unchanged is not converted again.
  std::array<SamplerKey, kBoundTextureCount> sampled_keys{};
  uint32_t sampled_key_mask = 0;
  // The vertex format of the last resident fixed draw, decoded: most draws
  // repeat the one before. Only a format that decoded is kept.
  struct ResidentLayout {
    bool known = false;
    uint32_t fvf = 0;
    ir::FixedVertexLayout layout;
    uint32_t stride = 0;
  } resident_layout;
  // The typed raster state of the last draw's render state, converted again
  // only when a byte of that state changes (DrawStateA has no padding, as
  // asserted where it is declared).
  ConversionMemo<ir::RasterState, DrawStateA> last_raster;
  bool recording_begun = false;
  bool closed = false;
  bool close_result = false;
  uint8_t effect_phase = 0;

  bool ambient_occlusion_on() const { return configuration.gtao.enabled != 0; }

  // The colour and depth targets' leases, then each bound texture's.
  RetainedLeases collect_retained_leases() const;

  template <typename Record>
  bool submit_async(const Record& record, const RetainedLeases& leases) {
    return client->submit_async(
        ir::Operation{std::in_place_index<ir::kAlternativeIndex<Record>>, record}, leases.copies().span());
  }
  template <typename Record>
  ir::Reply submit_sync(const Record& record, const RetainedLeases& leases) {
    return client->submit_sync(
        ir::Operation{std::in_place_index<ir::kAlternativeIndex<Record>>, record}, leases.copies().span());
  }

  bool refresh_runtime_targets();
  void drop_bound_textures();
};

// An identity whose four words are zero gives an empty slice; otherwise a
// shared image with a new lease of its own over the same identity.
ImageSliceRef make_image_handle(const ir::ResourceRef& identity,
                                const ir::ImageDescription& description, uint32_t level,
                                uint32_t layer);

}  // namespace vorla::vk::irbridge
