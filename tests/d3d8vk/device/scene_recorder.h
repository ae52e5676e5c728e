/*
 * Implements the render-profile interface so that a test can compare the device's calls with a
 * list of plain strings. Each recording hook appends one entry to a vector shared with the test,
 * which therefore stays readable once the device has dropped the profile. Questions that could
 * stop the device's work are answered with yes. The hooks available, classify_vertex_shader,
 * before_draw, after_draw and draw_completed leave no entry, so an expected list must omit them.
 */
#pragma once
// A render profile that writes down, in order, the calls the device makes of
// it, with ambient occlusion on when the device asks it to configure.
// Stand-in for the recording profile of the profile protocol's tests.

#include <memory>
#include <string>
#include <vector>

#include "runtime/d3d8vk/device/render_profile.h"

namespace vorla::vk::testing {

class SceneRecorder final : public RenderProfile {
 public:
  // The pointer must not be null, because add() dereferences it without a check.
  explicit SceneRecorder(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  bool available() override { return true; }
  void attach(PrimitiveDevice&, const D3DPRESENT_PARAMETERS& p) override {
    add("attach " + std::to_string(p.BackBufferWidth) + "x" + std::to_string(p.BackBufferHeight));
  }
  void detach(PrimitiveDevice&) override { add("detach"); }
  // Overwrites the enabled field whatever the device passed in, and the entry does not show the
  // old value.
  void configure(irbridge::GtaoSettings& settings) override {
    settings.enabled = 1;
    add("configure");
  }
  void begin_draw(PrimitiveDevice&, uint32_t, uint32_t) override { add("begin_draw"); }
  void end_draw(PrimitiveDevice&) override { add("end_draw"); }
  void draw_result(PrimitiveDevice&, HRESULT) override { add("draw_result"); }
  void device_destroyed(PrimitiveDevice&) override { add("device_destroyed"); }
  void on_reset(PrimitiveDevice&) override { add("on_reset"); }
  void on_begin_scene(PrimitiveDevice&) override { add("on_begin_scene"); }
  void on_scene_ended(PrimitiveDevice&) override { add("on_scene_ended"); }
  ShaderClassification classify_vertex_shader(const ::vorla::shader::DecodedShaderProgram&) override {
    return kUnclassifiedVertexShader;
  }
  bool targets_valid(const DrawSnapshot& s, irbridge::Bridge&) override {
    add("targets_valid " + std::to_string(s.target_width) + "x" + std::to_string(s.target_height));
    return true;
  }
  bool before_draw(const DrawSnapshot&, irbridge::Bridge&) override { return true; }
  void after_draw(const DrawSnapshot&, irbridge::Bridge&) override {}
  void draw_completed(const DrawSnapshot&) override {}
  void present_begin() override { add("present_begin"); }
  void before_present(PrimitiveDevice&) override { add("before_present"); }
  // std::to_string prints a float with six decimals and promotes the uint8_t to a number, so a
  // clear with 1.0f and 1 reads "on_clear 1.000000 1".
  void on_clear(float depth, uint8_t full_target) override {
    add("on_clear " + std::to_string(depth) + " " + std::to_string(full_target));
  }
  void on_end_scene(const DrawSnapshot& s, irbridge::Bridge&) override {
    add("on_end_scene " + std::to_string(s.target_width) + "x" + std::to_string(s.target_height));
  }
  void on_present() override { add("on_present"); }
  void on_set_render_target() override { add("on_set_render_target"); }

 private:
  void add(std::string call) { calls_->push_back(std::move(call)); }
  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace vorla::vk::testing
