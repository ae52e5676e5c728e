#pragma once
// The Vulkan device object behind the game's IDirect3DDevice8. Each area of
// the device (creation and lifetime, scene and presentation, state, draws,
// shaders, resources) defines its slots in its own source file; the members
// below are grouped by the area that owns them.

#include <d3d8.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/device/device_settings.h"
#include "runtime/d3d8vk/device/draw_preparation_math.h"
#include "runtime/d3d8vk/device/fixed_state.h"
#include "runtime/d3d8vk/device/held_surface.h"
#include "runtime/d3d8vk/device/presentation_rules.h"
#include "runtime/d3d8vk/device/render_profile.h"
#include "runtime/interfaces/forwarding.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"

namespace vorla::vk {

inline constexpr uint32_t kBackBufferSlots = 3;

// Logs "unsupported Device8::<slot>" on the first call of `slot` in the
// process.
void report_unsupported_slot(Device8Slot slot);

// The slots not overridden are answered by `forward`: the device has no inner
// object to forward to.
class alignas(64) PrimitiveDevice final : public ForwardingDevice8<PrimitiveDevice> {
 public:
  PrimitiveDevice(Direct3D8* factory, const DeviceCreationRequest& request, const D3DCAPS8& caps,
                  const D3DPRESENT_PARAMETERS& parameters, const DevicePresentationSettings& presentation,
                  std::unique_ptr<RenderProfile> profile, const DeviceSettings& settings);

  bool initialize();

  // The hidden forwarding hook: the answer of every unsupported slot.
  template <typename Call>
  decltype(auto) forward(Device8Slot slot, Call&&) {
    using Result = std::invoke_result_t<Call>;
    report_unsupported_slot(slot);
    if constexpr (std::is_void_v<Result>) {
      return;
    } else if constexpr (std::is_same_v<Result, HRESULT>) {
      return static_cast<HRESULT>(D3DERR_INVALIDCALL);
    } else {
      return Result{};  // FALSE, or no memory
    }
  }

  // Creation and lifetime (primitive_device.cpp).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override;
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* out) override;
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE* out) override;
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override;
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override;
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8** out) override;

#if defined(VORLA_TEST_SEAMS)
  // Draw preparation of a fixed-function draw of vertex format `fvf`, as a
  // draw slot runs it.
  bool prepare_fixed_draw_for_testing(uint32_t fvf, Constants& constants, DrawStateA& state) {
    auto prepared = std::make_unique<PreparedDraw>();
    if (!prepare_fixed_draw(fvf, *prepared)) return false;
    constants = prepared->constants;
    state = prepared->state;
    return true;
  }
  // A user-pointer fixed-function draw of a triangle list, prepared and
  // recorded as the draw slot does it.
  bool draw_triangles_for_testing(uint32_t fvf, std::span<const Vertex> vertices) {
    auto prepared = std::make_unique<PreparedDraw>();
    return prepare_fixed_draw(fvf, *prepared) &&
           bridge_->draw_canonical_fixed(vertices, prepared->constants, prepared->state,
                                         prepared->pixel ? &*prepared->pixel : nullptr);
  }
  bool read_color_target_for_testing(irbridge::TextureLevel& out) {
    return bridge_->read_back(bridge_->color_target(), out);
  }
#endif

 private:
  ~PrimitiveDevice();

  // Draw preparation (draw_preparation.cpp).
  struct PreparedDraw {
    Constants constants;
    DrawStateA state;
    std::optional<irbridge::PixelBinding> pixel;  // present with a pixel shader
  };
  // Textures, constants, draw state, pixel stage and the draw gate, in that
  // order, for a fixed-function draw of vertex format `fvf`; false refuses
  // the draw (D3DERR_INVALIDCALL).
  bool prepare_fixed_draw(uint32_t fvf, PreparedDraw& out);
  // Makes the bound textures resident and hands them with their samplers to
  // the bridge; false refuses the draw.
  bool prepare_textures();
  // `vertex_program` is the current vertex shader's program, null for
  // fixed function with `fvf`. False when lighting refuses the draw.
  bool build_constants(uint32_t fvf, const irbridge::VertexProgramBinding* vertex_program, Constants& out);
  std::optional<irbridge::PixelBinding> build_pixel_stage();
  // Whether the render profile, or else the effect boundary, lets the draw
  // be recorded.
  bool gate_draw();
  DrawStateA draw_state_snapshot(uint32_t fvf, bool vertex_shader) const;
  DrawSnapshot make_draw_snapshot() const;
  StageInputs stage_inputs(uint32_t stage) const;
  bool begin_draw_batch();

  bool create_backbuffer_surfaces();

  // Creation and lifetime.
  std::atomic<ULONG> refs_{1};
  // The execution host, in construction order (destroyed in reverse).
  std::unique_ptr<ir::Session> session_;
  std::unique_ptr<ir::Client> client_;
  std::unique_ptr<irbridge::Bridge> bridge_;
  irbridge::GtaoSettings gtao_settings_{};
  std::unique_ptr<RenderProfile> profile_;

  Direct3D8* factory_;
  D3DDEVICE_CREATION_PARAMETERS creation_params_{};
  D3DCAPS8 caps_;
  D3DPRESENT_PARAMETERS present_params_;
  DevicePresentationSettings presentation_;
  DWORD owner_thread_;
  HRESULT status_ = S_OK;

  HeldSurface backbuffers_[kBackBufferSlots];
  HeldSurface color_target_;
  HeldSurface depth_target_;
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;

  // Fixed-function state (device_state*.cpp).
  // Restores every default; Reset's and creation's share of the state.
  void reset_fixed_state();
  // Drops the stream, index and texture bindings; before the bridge goes.
  void release_fixed_bindings();
  DrawStateA draw_state_;
  FixedRenderStates fixed_states_;
  LightingState lighting_;
  FogStates fog_;
  std::array<ClipPlane, kClipPlaneCount> clip_planes_{};
  D3DVIEWPORT8 viewport_{};
  D3DMATRIX world_ = identity_matrix();
  D3DMATRIX view_ = identity_matrix();
  D3DMATRIX projection_ = identity_matrix();
  std::array<D3DMATRIX, kTextureStages> texture_matrices_;
  StageStateTable stage_states_ = default_stage_states();
  std::array<StreamBinding, kStreamCount> streams_;
  IndexBinding indices_;
  std::array<InternalRef<TextureResource>, kTextureStages> textures_;
};

}  // namespace vorla::vk
