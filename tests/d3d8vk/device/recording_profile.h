#pragma once
// A render profile that writes down every call the device makes of it, by
// name with its arguments, in order; its answers are set by the test. The
// journal is shared, so that it outlives the profile the device destroys.

#include <d3d8.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/effects/render_profile_interface.h"
#include "runtime/d3d8vk/factory/vulkan_factory.h"

namespace vorla::vk::testing {

struct ProfileJournal {
  std::vector<std::string> calls;
  // The answers the profile gives.
  bool available = true;
  bool targets_valid = true;
  bool before_draw = true;
  bool enable_ambient_occlusion = true;  // what `configure` writes into the record
  // The record `configure` was handed, before the profile changed it.
  irbridge::GtaoSettings configured{};
  int profiles_alive = 0;
  // The stage textures of the last snapshot the profile was shown, and the
  // array they were read from.
  std::array<IDirect3DBaseTexture8*, 8> stage_textures{};
  IDirect3DBaseTexture8* const* stage_texture_array = nullptr;

  // The calls named `name` (with or without arguments), in order.
  std::vector<std::string> named(const std::string& name) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call == name || call.rfind(name + "(", 0) == 0) found.push_back(call);
    }
    return found;
  }
  std::string joined() const {
    std::string text;
    for (const std::string& call : calls) text += call + "\n";
    return text;
  }
};

class RecordingProfile final : public RenderProfile {
 public:
  explicit RecordingProfile(std::shared_ptr<ProfileJournal> journal) : journal_(std::move(journal)) {
    ++journal_->profiles_alive;
  }
  ~RecordingProfile() override {
    record("destroyed");
    --journal_->profiles_alive;
  }

  bool available() override {
    record("available");
    return journal_->available;
  }
  void attach(PrimitiveDevice&, const D3DPRESENT_PARAMETERS& parameters) override {
    record("attach(" + std::to_string(parameters.BackBufferWidth) + "x" +
           std::to_string(parameters.BackBufferHeight) + ")");
  }
  void detach(PrimitiveDevice&) override { record("detach"); }
  void configure(irbridge::GtaoSettings& settings) override {
    record("configure(enabled=" + std::to_string(settings.enabled) + ")");
    journal_->configured = settings;
    settings.enabled = journal_->enable_ambient_occlusion ? 1 : 0;
  }
  void begin_draw(PrimitiveDevice&, uint32_t width, uint32_t height) override {
    record("begin_draw(" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  void end_draw(PrimitiveDevice&) override { record("end_draw"); }
  void draw_result(PrimitiveDevice&, HRESULT result) override { record("draw_result(" + hex(result) + ")"); }
  void device_destroyed(PrimitiveDevice&) override { record("device_destroyed"); }
  void on_reset(PrimitiveDevice&) override { record("on_reset"); }
  void on_begin_scene(PrimitiveDevice&) override { record("on_begin_scene"); }
  void on_scene_ended(PrimitiveDevice&) override { record("on_scene_ended"); }
  ShaderClassification classify_vertex_shader(const ::vorla::shader::DecodedShaderProgram&) override {
    record("classify_vertex_shader");
    return kUnclassifiedVertexShader;
  }
  bool targets_valid(const DrawSnapshot& snapshot, EffectBridge&) override {
    record("targets_valid(" + extent(snapshot) + ")");
    see_stage_textures(snapshot);
    return journal_->targets_valid;
  }
  bool before_draw(const DrawSnapshot& snapshot, EffectBridge&) override {
    record("before_draw(" + extent(snapshot) + ")");
    return journal_->before_draw;
  }
  void after_draw(const DrawSnapshot& snapshot, EffectBridge&) override {
    record("after_draw(" + extent(snapshot) + ")");
  }
  void draw_completed(const DrawSnapshot& snapshot) override {
    record("draw_completed(" + extent(snapshot) + ")");
    see_stage_textures(snapshot);
  }
  void present_begin() override { record("present_begin"); }
  void before_present(PrimitiveDevice&) override { record("before_present"); }
  void on_clear(float depth, uint8_t full_target) override {
    char text[64];
    std::snprintf(text, sizeof text, "on_clear(%g,%u)", depth, static_cast<unsigned>(full_target));
    record(text);
  }
  void on_end_scene(const DrawSnapshot& snapshot, EffectBridge&) override {
    record("on_end_scene(" + extent(snapshot) + ")");
  }
  void on_present() override { record("on_present"); }
  void on_set_render_target() override { record("on_set_render_target"); }

 private:
  static std::string hex(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
  }
  static std::string extent(const DrawSnapshot& snapshot) {
    return std::to_string(snapshot.target_width) + "x" + std::to_string(snapshot.target_height);
  }
  void record(std::string call) { journal_->calls.push_back(std::move(call)); }
  void see_stage_textures(const DrawSnapshot& snapshot) {
    journal_->stage_texture_array = snapshot.stage_textures;
    if (snapshot.stage_textures == nullptr) return;
    for (std::size_t stage = 0; stage < journal_->stage_textures.size(); ++stage) {
      journal_->stage_textures[stage] = snapshot.stage_textures[stage];
    }
  }

  std::shared_ptr<ProfileJournal> journal_;
};

// The factory's profile factory: one recording profile per device, all
// writing into `journal`.
inline ProfileFactory recording_profiles(std::shared_ptr<ProfileJournal> journal) {
  return [journal]() -> std::unique_ptr<RenderProfile> { return std::make_unique<RecordingProfile>(journal); };
}

}  // namespace vorla::vk::testing
