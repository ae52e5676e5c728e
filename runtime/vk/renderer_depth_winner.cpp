// The scene depth winner: an optional R8 target beside the game's own
// targets in which each depth-writing draw names its depth domain.
//
// The pass itself is not built yet: beginning it is refused, which leaves the
// game's targets bound and tells the sun shadows that the winner is
// unavailable. The request flag and the bookkeeping of unpaired depth
// writers are in place.

#include <bit>

#include "runtime/core/log.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {
void PrimitiveRenderer::request_scene_depth_winner(bool request) {
  // The pass changes which fragment modules programs carry, so the choice is
  // fixed before the session picks its device.
  if (physical_ != VK_NULL_HANDLE || ready_) return;
  depth_winner_requested_ = request ? 1 : 0;
}

bool PrimitiveRenderer::begin_scene_depth_winner(uint64_t) {
  return refuse_scene_depth_winner("current roles/capabilities");
}

void PrimitiveRenderer::end_scene_depth_winner() {
  if (depth_winner_active_ == 0) return;
  depth_winner_saved_binding_.reset();
  depth_winner_active_ = 0;
  depth_winner_complete_ = 0;
  depth_winner_frame_ = 0;
  depth_domain_ = 0;
}

bool PrimitiveRenderer::is_current_depth_slice(const ImageSlice&) const {
  // No winner target exists, so no slice is paired with one.
  return false;
}

void PrimitiveRenderer::note_unpaired_depth_writer() {
  depth_winner_complete_ = 0;
  ++depth_winner_unpaired_;
  if (std::has_single_bit(depth_winner_unpaired_)) {
    log_message(LogLevel::Info,
                "Scene depth winner unavailable: unpaired native depth writer count=%llu frame=%llu; native draw "
                "preserved, optional Sun unavailable",
                static_cast<unsigned long long>(depth_winner_unpaired_),
                static_cast<unsigned long long>(depth_winner_frame_));
  }
}

bool PrimitiveRenderer::refuse_scene_depth_winner(const char* reason) {
  ++depth_winner_refusals_;
  if (std::has_single_bit(depth_winner_refusals_)) {
    log_message(LogLevel::Info, "Scene depth winner begin refused: reason=%s count=%llu frame=%llu; native targets preserved",
                reason, static_cast<unsigned long long>(depth_winner_refusals_),
                static_cast<unsigned long long>(frame_serial_));
  }
  return false;
}

}  // namespace vorla::vk
