#pragma once
// The game's render profile inside the real Vulkan device on the machine's
// driver: a 64x64 windowed device with a depth buffer whose profile comes
// from the runtime's factory, the effect scopes its back end receives, and
// scenes of fixed-function XYZ triangles under one perspective camera.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/effects/render_profile.h"
#include "runtime/ir/effect_scope.h"
#include "runtime/d3d8vk/device/primitive_device.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::games::mp2::testing {

using vk::testing::Com;

// One effect scope operation as the back end received it.
struct SeenScope {
  uint8_t action = 0;
  uint8_t phase = 0;
  uint8_t crosshair = 0;
  uint8_t has_frame = 0;
  ir::AmbientOcclusionFrame frame;
  float clear_depth = 0.0f;
  uint8_t has_camera = 0;
  std::array<float, 16> camera{};
  uint64_t frame_number = 0;
};

// Collects the effect scopes of the devices created while it lives.
class ScopeObserver {
 public:
  ScopeObserver() {
    vk::observe_device_operations_for_testing([this](const ir::Operation& operation) {
      const auto* scope = std::get_if<ir::EffectScope>(&operation);
      if (scope == nullptr) return;
      SeenScope seen;
      seen.action = scope->scope_action;
      seen.phase = scope->scope_phase;
      seen.crosshair = scope->scope_value;
      seen.has_frame = scope->has_ao_frame;
      seen.frame = scope->ao_frame;
      seen.clear_depth = scope->clear_depth;
      seen.has_camera = scope->has_camera;
      std::memcpy(seen.camera.data(), scope->camera_rows, sizeof scope->camera_rows);
      seen.frame_number = scope->ao_word | (uint64_t{scope->ao_word2} << 32);
      const std::lock_guard lock(mutex_);
      scopes_.push_back(seen);
    });
  }
  ~ScopeObserver() { vk::observe_device_operations_for_testing({}); }
  ScopeObserver(const ScopeObserver&) = delete;
  ScopeObserver& operator=(const ScopeObserver&) = delete;

  // The scopes of `action` received since the last look; an inspection of
  // the renderer runs everything recorded before it.
  std::vector<SeenScope> take(IDirect3DDevice8* device, uint8_t action) {
    device->GetAvailableTextureMem();
    const std::lock_guard lock(mutex_);
    std::vector<SeenScope> found;
    for (const SeenScope& scope : std::exchange(scopes_, {})) {
      if (scope.action == action) found.push_back(scope);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenScope> scopes_;
};

using Matrix16 = std::array<float, 16>;

// A left-handed perspective camera: 90 degrees, square, depth 1 to 100.
inline Matrix16 perspective(float scale = 1.0f) {
  const float far_plane = 100.0f;
  const float near_plane = 1.0f;
  const float q = far_plane / (far_plane - near_plane);
  return {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, q, 1, 0, 0, -q * near_plane, 0};
}

// A view a little off the origin, so that its rows show in the camera.
inline Matrix16 world_view() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25f, -0.5f, 2, 1}; }

inline D3DMATRIX d3d(const Matrix16& m) {
  D3DMATRIX out;
  std::memcpy(&out, m.data(), sizeof out);
  return out;
}

struct XyzVertex {
  float x, y, z;
};

class RenderProfileTest : public vk::testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {}
  void TearDown() override { device.reset(); }

  // A device whose settings carry GTAO on and `more` (whole sections), with
  // `diagnostics` keys; `width` x `height` back buffer with a depth buffer;
  // without `profile` the device gets none.
  void start(const std::string& more = "", const std::string& diagnostics = "", UINT width = 64,
             UINT height = 64, bool profile = true) {
    ASSERT_NO_FATAL_FAILURE(write_settings("[Overhaul]\r\nGTAO=1\r\n" + more, diagnostics));
    ASSERT_NO_FATAL_FAILURE(open_device(width, height, profile));
  }

  // A device, as start makes it, under the settings written last.
  void open_device(UINT width = 64, UINT height = 64, bool profile = true) {
    ASSERT_NO_FATAL_FAILURE(make_factory([profile] {
      return profile ? make_render_profile() : std::unique_ptr<vk::RenderProfile>();
    }));
    D3DPRESENT_PARAMETERS p = vk::testing::windowed_parameters(window.get());
    p.BackBufferWidth = width;
    p.BackBufferHeight = height;
    p.EnableAutoDepthStencil = TRUE;
    p.AutoDepthStencilFormat = D3DFMT_D24S8;
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    device.reset(created);
    ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &world_projection), D3D_OK);
    ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &view), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(D3DFVF_XYZ), D3D_OK);
  }

  // BeginScene and the depth clear that starts a world scene.
  void begin_world_scene(float depth = 1.0f) {
    ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF202020, depth, 0), D3D_OK) << log();
  }

  // `count` draws of one triangle in front of the camera.
  void draw(int count = 1) {
    static constexpr XyzVertex kTriangle[] = {{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}};
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kTriangle, sizeof(XyzVertex)), D3D_OK) << log();
    }
  }

  void end_scene() { ASSERT_EQ(device->EndScene(), D3D_OK) << log(); }
  void present() { ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log(); }

  void set_viewport(DWORD x, DWORD y, DWORD width, DWORD height, float min_z = 0.0f, float max_z = 1.0f) {
    const D3DVIEWPORT8 viewport{x, y, width, height, min_z, max_z};
    ASSERT_EQ(device->SetViewport(&viewport), D3D_OK);
  }

  void set_projection(const Matrix16& m) {
    const D3DMATRIX projection = d3d(m);
    ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &projection), D3D_OK);
  }

  std::vector<SeenScope> ambient_occlusion() { return scopes.take(device.get(), ir::kScopeActionAmbientOcclusion); }
  std::vector<SeenScope> boundaries() { return scopes.take(device.get(), ir::kScopeActionBoundary); }

  ScopeObserver scopes;
  Com<IDirect3DDevice8> device;
  D3DMATRIX world_projection = d3d(perspective());
  D3DMATRIX view = d3d(world_view());
};

inline Matrix16 projection_of(const SeenScope& scope) {
  Matrix16 out;
  std::memcpy(out.data(), scope.frame.projection, sizeof out);
  return out;
}

}  // namespace vorla::games::mp2::testing
