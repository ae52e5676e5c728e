#pragma once
// The Vulkan device object behind the game's IDirect3DDevice8. Each area of
// the device (creation and lifetime, scene and presentation, state, draws,
// shaders, resources) defines its slots in its own source file; the members
// below are grouped by the area that owns them.

#include <d3d8.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/core/profiler/profiler.h"
#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/bridge/bridge_programs.h"
#include "runtime/d3d8vk/device/device_settings.h"
#include "runtime/d3d8vk/device/draw_preparation_math.h"
#include "runtime/d3d8vk/device/fixed_state.h"
#include "runtime/d3d8vk/draw_geometry.h"
#include "runtime/d3d8vk/device/state_block.h"
#include "runtime/d3d8vk/device/held_surface.h"
#include "runtime/d3d8vk/device/presentation_rules.h"
#include "runtime/effects/render_profile_interface.h"
#include "runtime/d3d8vk/device/shader_api.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/d3d8vk/device/desktop_window.h"
#include "runtime/interfaces/device_front.h"
#include "runtime/interfaces/forwarding.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "runtime/vk/conversion_memo.h"

namespace vorla::vk {

inline constexpr uint32_t kBackBufferSlots = 3;

// Logs "unsupported Device8::<slot>" on the first call of `slot` in the
// process.
void report_unsupported_slot(Device8Slot slot);

// The slots not overridden are answered by `forward`: the device has no inner
// object to forward to.
class alignas(64) PrimitiveDevice final : public ForwardingDevice8<PrimitiveDevice>, public DeviceFront {
 public:
  PrimitiveDevice(Direct3D8* factory, const DeviceCreationRequest& request, const D3DCAPS8& caps,
                  const D3DPRESENT_PARAMETERS& parameters, const DevicePresentationSettings& presentation,
                  std::unique_ptr<RenderProfile> profile, const DeviceSettings& settings);

  bool initialize();

  // Render profile protocol (device_profile.cpp).
  void attach_render_profile();
  // Performance overlay (device_overlay.cpp).
  friend HRESULT configure_performance_overlay(IDirect3DDevice8* device, bool enabled);
#if VORLA_TEST_SEAMS
  const irbridge::Bridge& bridge_for_testing() const { return *bridge_; }
  // Whether the resource of this identity is still alive.
  bool resource_alive_for_testing(uint64_t id) const { return bridge_->registry().find(id) != nullptr; }
  // The profiler of the device's session, for a test to ask for a capture.
  Profiler& profiler_for_testing() { return profiler_; }
#endif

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
  void STDMETHODCALLTYPE set_front(IDirect3DDevice8* front) override { front_ = front; }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override;
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* out) override;
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE* out) override;
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override;
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override;
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8** out) override;

  // Resource creation and copies (device_resources.cpp).
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                                          D3DPOOL pool, IDirect3DTexture8** out) override;
  HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                               IDirect3DVertexBuffer8** out) override;
  HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DIndexBuffer8** out) override;
  HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                               D3DMULTISAMPLE_TYPE samples, WINBOOL lockable,
                                               IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                      D3DMULTISAMPLE_TYPE samples, IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE CreateImageSurface(UINT width, UINT height, D3DFORMAT format,
                                               IDirect3DSurface8** out) override;
  // Refused, with the out pointer cleared: programs release what they get
  // back from a failed creation.
  HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* parameters,
                                                      IDirect3DSwapChain8** out) override;
  HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels, DWORD usage,
                                                D3DFORMAT format, D3DPOOL pool, IDirect3DVolumeTexture8** out) override;
  HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DCubeTexture8** out) override;
  HRESULT STDMETHODCALLTYPE CopyRects(IDirect3DSurface8* source, const RECT* rects, UINT count,
                                      IDirect3DSurface8* destination, const POINT* points) override;
  HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture8* source, IDirect3DBaseTexture8* destination) override;

  // Scene, clear, targets, present, reset and readback (device_scene.cpp, device_present.cpp).
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override;
  HRESULT STDMETHODCALLTYPE ResourceManagerDiscardBytes(DWORD bytes) override;
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override;
  HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* destination, HWND override_window,
                                    const RGNDATA* dirty) override;
  HRESULT STDMETHODCALLTYPE GetFrontBuffer(IDirect3DSurface8* destination) override;
  HRESULT STDMETHODCALLTYPE SetRenderTarget(IDirect3DSurface8* target, IDirect3DSurface8* depth) override;
  HRESULT STDMETHODCALLTYPE BeginScene() override;
  HRESULT STDMETHODCALLTYPE EndScene() override;
  HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                                  DWORD stencil) override;

  // Opens the frame recording when it is not open; false while the device
  // is lost or not reset, or when the renderer has failed.
  bool ensure_command_batch();
  // Every piece of Direct3D 8 state back to its default. Each state area
  // adds its own lines here.
  void reset_device_state();

  // Shaders (device_shaders.cpp).
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD* declaration, const DWORD* code, DWORD* shader,
                                               DWORD usage) override;
  HRESULT STDMETHODCALLTYPE SetVertexShader(DWORD handle) override;
  HRESULT STDMETHODCALLTYPE GetVertexShader(DWORD* handle) override;
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD handle) override;
  HRESULT STDMETHODCALLTYPE SetVertexShaderConstant(DWORD index, const void* data, DWORD count) override;
  HRESULT STDMETHODCALLTYPE GetVertexShaderConstant(DWORD index, void* data, DWORD count) override;
  HRESULT STDMETHODCALLTYPE GetVertexShaderDeclaration(DWORD handle, void* data, DWORD* size) override;
  HRESULT STDMETHODCALLTYPE GetVertexShaderFunction(DWORD handle, void* data, DWORD* size) override;
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD* code, DWORD* shader) override;
  HRESULT STDMETHODCALLTYPE SetPixelShader(DWORD handle) override;
  HRESULT STDMETHODCALLTYPE GetPixelShader(DWORD* handle) override;
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD handle) override;
  HRESULT STDMETHODCALLTYPE SetPixelShaderConstant(DWORD index, const void* data, DWORD count) override;
  HRESULT STDMETHODCALLTYPE GetPixelShaderConstant(DWORD index, void* data, DWORD count) override;
  HRESULT STDMETHODCALLTYPE GetPixelShaderFunction(DWORD handle, void* data, DWORD* size) override;

  // Fixed-function state (device_state.cpp, device_state_bindings.cpp).
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) override;
  HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix) override;
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8* viewport) override;
  HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT8* viewport) override;
  HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL8* material) override;
  HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL8* material) override;
  HRESULT STDMETHODCALLTYPE SetLight(DWORD index, const D3DLIGHT8* light) override;
  HRESULT STDMETHODCALLTYPE GetLight(DWORD index, D3DLIGHT8* light) override;
  HRESULT STDMETHODCALLTYPE LightEnable(DWORD index, WINBOOL enable) override;
  HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD index, WINBOOL* enable) override;
  HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD index, const float* plane) override;
  HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD index, float* plane) override;
  HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
  HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override;
  HRESULT STDMETHODCALLTYPE GetTexture(DWORD stage, IDirect3DBaseTexture8** out) override;
  HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) override;
  HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value) override;
  HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override;
  HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* passes) override;
  HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer, UINT stride) override;
  HRESULT STDMETHODCALLTYPE GetStreamSource(UINT stream, IDirect3DVertexBuffer8** buffer, UINT* stride) override;
  HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) override;
  HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer8** buffer, UINT* base_vertex) override;

  // State blocks (device_state_blocks.cpp).
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override;
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD* token) override;
  HRESULT STDMETHODCALLTYPE ApplyStateBlock(DWORD token) override;
  HRESULT STDMETHODCALLTYPE CaptureStateBlock(DWORD token) override;
  HRESULT STDMETHODCALLTYPE DeleteStateBlock(DWORD token) override;
  HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE type, DWORD* token) override;
#if VORLA_TEST_SEAMS
  // Draw preparation of a fixed-function draw of vertex format `fvf`, as a
  // draw slot runs it.
  bool prepare_fixed_draw_for_testing(uint32_t fvf, Constants& constants, DrawStateA& state) {
    auto prepared = std::make_unique<PreparedDraw>();
    if (!prepare_fixed_draw(decode_fvf_layout(fvf), *prepared)) return false;
    constants = *prepared->constants;
    state = prepared->state;
    return true;
  }
  // The constants a fixed-function draw of vertex format `fvf` would carry
  // now, built afresh from the device's state, leaving the last draw's
  // alone: what a draw that completes the last draw's must match.
  bool fresh_fixed_constants_for_testing(uint32_t fvf, Constants& constants) const {
    const FvfLayout layout = decode_fvf_layout(fvf);
    return build_fresh_constants(constants_source(&layout, nullptr), constants, nullptr);
  }
  // A user-pointer fixed-function draw of a triangle list, prepared and
  // recorded as the draw slot does it.
  bool draw_triangles_for_testing(uint32_t fvf, std::span<const Vertex> vertices) {
    auto prepared = std::make_unique<PreparedDraw>();
    return prepare_fixed_draw(decode_fvf_layout(fvf), *prepared) &&
           bridge_->draw_canonical_fixed(vertices, *prepared->constants, prepared->state,
                                         prepared->pixel ? &*prepared->pixel : nullptr);
  }
  bool read_color_target_for_testing(irbridge::TextureLevel& out) {
    return bridge_->read_back(bridge_->color_target(), out);
  }
#endif

  // Draw calls (device_draws.cpp).
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) override;
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index, UINT vertices, UINT start,
                                                 UINT count) override;
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data,
                                            UINT stride) override;
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index, UINT vertices, UINT count,
                                                   const void* indices, D3DFORMAT format, const void* data,
                                                   UINT stride) override;

 private:
  ~PrimitiveDevice();

  // Draw calls (device_draws.cpp).
  class DrawNotification;
  template <typename Path>
  HRESULT run_draw_slot(Path&& path);
  void notify_draw_completed();
  HRESULT draw_resident(uint32_t type, uint32_t start, uint32_t primitives, bool indexed, uint32_t min_index,
                        uint32_t vertex_count);
  HRESULT draw_user(uint32_t type, uint32_t primitives, const void* vertices, uint32_t stride, const void* indices,
                    uint32_t index_format, uint32_t min_index, uint32_t vertex_count);
  HRESULT draw_programmable_resident(uint32_t type, uint32_t start, uint32_t primitives, bool indexed,
                                     uint32_t min_index, uint32_t vertex_count);
  HRESULT draw_programmable_user(uint32_t type, uint32_t primitives, const void* vertices, uint32_t stride,
                                 const void* indices, uint32_t index_format, uint32_t min_index,
                                 uint32_t vertex_count);
  HRESULT draw_programmable_direct(const VertexShaderRecord& shader, uint32_t type, uint32_t start, uint32_t count,
                                   bool indexed, uint32_t min_index, uint32_t vertex_count);
  HRESULT draw_programmable(uint32_t type, uint32_t primitives, const vorla::shader::VertexStreamSpans& streams,
                            const uint32_t* source_indices, uint32_t source_count, uint32_t base_vertex);
  shader::VertexGlslUniforms programmable_vertex_uniforms() const;
  HRESULT reject_programmable_draw(const char* operation, const char* reason) const;
  // A fixed-function draw the device does not make, logged under its
  // reason and thinned, since a program may repeat it every frame.
  HRESULT refuse_draw(const char* reason) const;
  const char* draw_call_refusal(uint32_t type, uint32_t primitives) const;
  // After a successful user-memory draw: stream 0, and with `indices` the
  // index buffer, are unbound.
  void unbind_user_draw_sources(bool indices);
  // The layout of a fixed-function vertex format, decoded again only when
  // the format differs from the last draw's.
  const FvfLayout& fixed_layout(uint32_t fvf) { return decoded_fvf_.get(decode_fvf_layout, fvf); }
  ConversionMemo<FvfLayout, uint32_t> decoded_fvf_;
  // The bound buffers, or null.
  BufferResource* stream_buffer(uint32_t slot) const;
  BufferResource* bound_index_buffer() const;
  // Reused from draw to draw, so that steady drawing allocates nothing.
  UserVertexExpansion user_expansion_;
  ProgrammableConversionPlan conversion_plan_;
  std::vector<ProgramVertex> converted_vertices_;

  // Draw preparation (draw_preparation.cpp).
  struct PreparedDraw {
    const Constants* constants = nullptr;  // the device's own, valid until the next draw prepares its own
    DrawStateA state;
    std::optional<irbridge::PixelBinding> pixel;  // present with a pixel shader
  };
  // Textures, constants, draw state, pixel stage and the draw gate, in that
  // order, for a fixed-function draw of vertex format `fvf`; false refuses
  // the draw (D3DERR_INVALIDCALL).
  // `vertex_format`: the layout the draw decoded from its vertex format.
  bool prepare_fixed_draw(const FvfLayout& vertex_format, PreparedDraw& out);
  // Makes the bound textures resident and hands them with their samplers to
  // the bridge; false refuses the draw.
  bool prepare_textures();
  // The constants of a fixed-function draw of `vertex_format`, or of a draw
  // through `vertex_program` (the current vertex shader's program) when
  // `vertex_format` is null; null when lighting refuses the draw. They are
  // the device's own and stay valid until the next draw builds its own.
  const Constants* build_constants(const FvfLayout* vertex_format,
                                   const irbridge::Bridge::VertexProgram* vertex_program);
  std::optional<irbridge::PixelBinding> build_pixel_stage();
  // Whether the render profile, or else the effect boundary, lets the draw
  // be recorded.
  bool gate_draw();
  // Also logs, once per state and device, each stored state the draw
  // follows only in part.
  DrawStateA draw_state_snapshot(bool pre_transformed);
  void log_undrawn_once(uint32_t bit, uint32_t state, uint32_t value, const char* drawn_as);
  DrawSnapshot make_draw_snapshot() const;
  StageInputs stage_inputs(uint32_t stage) const;

  // Sampled-texture reuse (draw_preparation.cpp): what the last draw handed
  // the bridge, kept while the stage states it came from and which stages
  // have a texture stay unchanged. Every writer of a stage state, and every
  // binding that gives a stage a texture or takes it away, sets
  // `sampling_dirty_`; a texture replaced by another shows as another image.
  struct SampledStages {
    uint32_t stage_mask = 0;  // the stages handed a texture
    uint32_t shader_samplers = 0;  // the pixel shader's sampler mask, kNoPixelShader without one
    std::array<const execution::Image*, kTextureStages> images{};
    std::array<uint32_t, kTextureStages> lods{};
  };
  static constexpr uint32_t kNoPixelShader = ~0u;
  using SampledImages = std::array<std::shared_ptr<execution::Image>, kTextureStages>;
  enum class SampledReuse { kReused, kRebound, kChanged, kRefused };
  // Whether the last draw's binding still stands (kReused), stands but for
  // the sampled stages in `rebound` whose image or level of detail changed,
  // with their images in `images` (kRebound), or must be made again
  // (kChanged); kRefused when a sampled texture refuses the draw (locked, or
  // not made resident).
  SampledReuse reuse_sampled_stages(uint32_t shader_samplers, SampledImages& images, uint32_t& rebound);
  // The sampler of `stage` for `texture`, from the stage's states.
  SamplerKey stage_sampler(uint32_t stage, const TextureResource& texture) const;
  SampledStages sampled_{};
  bool sampling_dirty_ = true;

  // Constants reuse (draw_preparation.cpp): the last draw's constants,
  // completed for each draw's world matrix while nothing else they are built
  // from has changed. Every change of the state they are built from, but
  // the world matrix, sets `constants_dirty_` (of the texture bindings, only
  // whether a stage has one); the vertex source and the authored-normals
  // switch are compared at each draw.
  struct ConstantsSource {
    bool vertex_shader = false;
    FvfLayout vertex_format = kRefusedFvfLayout;
    bool shader_writes_diffuse = false;
    bool shader_writes_specular = false;
    bool authored_normals = false;

    bool matches(const ConstantsSource& other) const;
  };
  struct ReusedConstants {
    bool valid = false;
    ConstantsSource source;
    WorldTerms terms;
    Constants constants;
  };
  ConstantsSource constants_source(const FvfLayout* vertex_format,
                                   const irbridge::Bridge::VertexProgram* vertex_program) const;
  // The constants of the device's state for a draw from `source`, and with
  // `terms` what they read of the world matrix; false when lighting refuses.
  bool build_fresh_constants(const ConstantsSource& source, Constants& out, WorldTerms* terms) const;
  ReusedConstants constants_;
  bool constants_dirty_ = true;

  bool create_backbuffer_surfaces();
  // The renderer's present mode (0 off, 1 on, 2 fast) and whether exclusive
  // fullscreen is in effect for these parameters.
  uint32_t present_mode_of(const D3DPRESENT_PARAMETERS& parameters) const;
  uint8_t exclusive_in_effect(const D3DPRESENT_PARAMETERS& parameters) const;

  // Render profile protocol and settings (device_profile.cpp).
  void configure_render_profile();
  void release_render_profile();

  // Profiler session and window state (device_profile.cpp).
  // Starts the session's profiler on the device settings' output folder.
  void start_profiler(const DeviceSettings& settings);
  // The profiler while its session is active, else null.
  Profiler* active_profiler() { return profiler_active_ ? &profiler_ : nullptr; }
  // Minimise on deactivation, for the window state manager.
  uint32_t deactivation_mode(const D3DPRESENT_PARAMETERS& parameters) const {
    return exclusive_in_effect(parameters) != 0 ? kMinimiseOnDeactivation : 0;
  }
  // Registers the window the device window's frames are shown in (the
  // device window, or the device's own window over the desktop window) as
  // the bridge's presentation target; false when there is none.
  bool target_presentation_at(HWND device_window, HMONITOR monitor);

  // Creation and lifetime.
  std::atomic<ULONG> refs_{1};
  IDirect3DDevice8* front_ = nullptr;  // the device the program holds; no reference
  // Profiler session and window state: declared before the execution host,
  // so they outlive everything that renders or records events.
  WindowStateManager window_state_;
  DesktopPresentationWindow desktop_window_;
  Profiler profiler_;
  bool profiler_active_ = false;
  uint64_t presented_frames_ = 0;
  // The execution host, in construction order (destroyed in reverse).
  std::unique_ptr<ir::Session> session_;
  std::unique_ptr<ir::Client> client_;
  std::unique_ptr<irbridge::Bridge> bridge_;
  irbridge::GtaoSettings gtao_settings_{};
  std::unique_ptr<RenderProfile> profile_;
  uint8_t profile_attached_ = 0;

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

  // Scene, clear, targets, present, reset and readback.
  bool ambient_occlusion_enabled() const { return profile_ != nullptr && gtao_settings_.enabled != 0; }
  HRESULT reset_presentation(D3DPRESENT_PARAMETERS* parameters);
  HRESULT read_front_buffer(SurfaceAccess& destination);
  void set_target_extent(const irbridge::ImageSliceRef& color);
  uint8_t in_scene_ = 0;
  uint8_t reset_in_progress_ = 0;
  // The loss came from a failed presentation, not from the renderer.
  bool present_lost_ = false;

  // Fixed-function state (device_state*.cpp).
  // Restores every default and ends every state block: Reset's and
  // creation's share of the state.
  void reset_fixed_state();
  // Drops the stream, index and texture bindings; before the bridge goes.
  void release_fixed_bindings();
  // The word of a render state the device stores, or none.
  uint32_t* stored_render_state(uint32_t state);
  // A stored state's value or an accepted fixed state's one value.
  std::optional<uint32_t> render_state_value(uint32_t state);
  uint32_t admitted_maximum_anisotropy() const;
  D3DMATRIX* transform_slot(uint32_t state);
  bool viewport_valid(const D3DVIEWPORT8& viewport) const;
  // The viewport and its depth range in the draw state.
  void store_viewport(const D3DVIEWPORT8& viewport);
  // Finds or makes the entry of a light index (a new one is the default light).
  LightEntry& light_entry(uint32_t index);
  BufferResource* own_vertex_buffer(IDirect3DVertexBuffer8* buffer, const StreamBinding& bound);
  BufferResource* own_index_buffer(IDirect3DIndexBuffer8* buffer);
  template <typename Write>
  HRESULT record_state(const char* operation, uint32_t key, Write&& write);
  DrawStateA draw_state_;
  FixedRenderStates fixed_states_;
  UndrawnValues undrawn_defaults_{};  // what a draw follows
  uint32_t undrawn_logged_ = 0;  // bits of kUndrawnRenderStates, then ZENABLE and CLIPPLANEENABLE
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
  StageTextureBindings textures_;

  // State blocks (device_state_blocks.cpp).
  HRESULT refuse_state_block(const char* operation, uint32_t id, const char* reason) const;
  // Takes over `record` as a new block; `record` is left as it was on failure.
  HRESULT create_state_block(StateBlockRecord& record, DWORD* token);
  // The entries a typed capture of `type` holds, values not yet filled.
  StateBlockRecord typed_state_block_keys(uint32_t type);
  // The current value of every entry `record` holds.
  void fill_state_block(StateBlockRecord& record);
  // Abandons the recording and destroys every block; `reason` is "reset" or
  // "device".
  void end_state_blocks(const char* reason);
  StateBlockRecord recording_;
  uint8_t recording_active_ = 0;
  std::map<uint32_t, StateBlockRecord> state_blocks_;

  // The shader API's share of the fixed-function state and of state blocks
  // (device_shaders.cpp).
  uint32_t current_pixel_shader_handle() const;
  ShaderBlockState create_shader_block(uint32_t type) const;
  void capture_shader_block(ShaderBlockState& block) const;
  HRESULT validate_shader_block(const ShaderBlockState& block) const;
  void apply_shader_block(const ShaderBlockState& block);

  // Shaders.
  // The shader part of the state block being recorded, or null.
  ShaderBlockState* recording_shader_block();
  ShaderApi shaders_{bridge_.get(), profile_.get()};
};

}  // namespace vorla::vk
