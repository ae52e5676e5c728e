#pragma once
// The back end's view of the effect executor (runtime/effects/executor): it
// runs the IR's effect commands and hears of every operation that could
// conflict with the draws it holds back. All of it on the IR consumer thread.

#include <cstdint>
#include <memory>

#include "runtime/ir/draw.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/effect_reply.h"

namespace vorla::vk {
class PrimitiveRenderer;
struct ImageResource;
}  // namespace vorla::vk

namespace vorla::execution {

class Resources;

class EffectConsumer {
 public:
  virtual ~EffectConsumer() = default;

  // Throws on a refused command or a failed executor; status 1 answers that
  // the optional work was not done.
  virtual ir::EffectReply consume_effect_command(const ir::EffectCommand& command) = 0;
  // Before an operation that records or changes rendering state; the phase
  // only names the call site.
  virtual void notify_effects(std::uint8_t phase) = 0;
  // Before an upload writes `image`.
  virtual void effects_note_image_upload(const std::shared_ptr<vk::ImageResource>& image) = 0;
  // An occlusion query opened (true) or the opened one ended (false).
  virtual void effects_note_query(bool open) = 0;
  // After a backbuffer reset, with the new device epoch.
  virtual void effects_note_reset(std::uint64_t epoch) = 0;
  // Whether a draw carrying a receiver camera renders into the current
  // receiver, and so is captured into its surface; never throws.
  virtual bool receiver_draw_capture_check(const ir::Draw& draw) = 0;
  // Runs what is held back and empties every table; never throws.
  virtual void shutdown_effects() = 0;
};

// The executor of one back end session.
std::unique_ptr<EffectConsumer> create_effect_executor(vk::PrimitiveRenderer& renderer, Resources& resources,
                                                       std::uint64_t session);

// Call sites of notify_effects.
namespace effect_phase {
inline constexpr std::uint8_t kDraw = 0;
inline constexpr std::uint8_t kClear = 1;
inline constexpr std::uint8_t kTransfer = 2;
inline constexpr std::uint8_t kTargets = 3;
inline constexpr std::uint8_t kBufferUpload = 4;
inline constexpr std::uint8_t kPresent = 5;
inline constexpr std::uint8_t kQuery = 6;
inline constexpr std::uint8_t kReadback = 7;
inline constexpr std::uint8_t kReset = 8;
inline constexpr std::uint8_t kConfigure = 9;
inline constexpr std::uint8_t kRelease = 10;
inline constexpr std::uint8_t kRecording = 11;
inline constexpr std::uint8_t kAttachmentPressure = 12;
inline constexpr std::uint8_t kClose = 13;
inline constexpr std::uint8_t kSampledBindings = 14;
inline constexpr std::uint8_t kEffectScope = 15;
}  // namespace effect_phase

}  // namespace vorla::execution
