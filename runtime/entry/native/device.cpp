// The native device: forwards every slot to the system device, runs
// creation, Reset and Present inside the device window's DPI context,
// refuses a Reset that overlaps another, and tracks scene and state-block
// recording so that work recorded into a state block is never mistaken for
// a frame's draws.

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/diagnostics/native_overlay.h"
#include "runtime/entry/native/interface_ids.h"
#include "runtime/entry/native/factory.h"
#include "runtime/entry/native/window_dpi_scope.h"
#include "runtime/entry/native/wrapper_identity.h"

namespace vorla::native {

namespace {

uint64_t performance_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

}  // namespace

class Device final : public WrapperIdentity<Device, IDirect3DDevice8, kIidDirect3DDevice8> {
 public:
  Device(IDirect3DDevice8* system, IDirect3D8* factory, HWND window,
         std::unique_ptr<DeviceObserver> observer, const D3DCAPS8* caps)
      : system_(system), factory_(factory), window_(window), observer_(std::move(observer)) {
    factory_->AddRef();
    if (caps != nullptr) {
      caps_ = *caps;
      caps_supplied_ = true;
    }
    refresh_output_size();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  HWND window() const { return window_; }

  // The parameters now in force, as the caller gave them, with the device
  // window the device actually uses.
  void report_device_parameters(const D3DPRESENT_PARAMETERS& caller_parameters) {
    parameters_reported_ = true;
    if (observer_ == nullptr) return;
    D3DPRESENT_PARAMETERS applied = caller_parameters;
    applied.hDeviceWindow = window_;
    observer_->reset_done(this, applied);
  }

  // --- slots with behaviour of their own ---
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override {
    if (out == nullptr) return E_POINTER;
    factory_->AddRef();
    *out = factory_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* caps) override {
    if (!caps_supplied_) return system_->GetDeviceCaps(caps);
    if (caps == nullptr) return E_POINTER;
    *caps = caps_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override {
    if (transition_.exchange(true)) {
      log_message(LogLevel::Error,
                  "Native D3D8 Reset rejected: overlapping window/device transition");
      return E_INVALIDARG;
    }
    reset_native_overlay(overlay_);
    if (parameters == nullptr) {
      HRESULT hr;
      {
        WindowDpiScope scope(window_);
        hr = system_->Reset(nullptr);
      }
      transition_.store(false);
      return hr;
    }
    D3DPRESENT_PARAMETERS copy = *parameters;
    if (observer_ != nullptr) {
      observer_->device_detaching(system_);
      if (!observer_->prepare_parameters(copy)) {
        observer_->parameters_result(E_INVALIDARG);
        transition_.store(false);
        return E_INVALIDARG;
      }
    }
    HRESULT hr;
    {
      WindowDpiScope scope(copy.hDeviceWindow != nullptr ? copy.hDeviceWindow : window_);
      hr = system_->Reset(&copy);
    }
    if (observer_ != nullptr) observer_->parameters_result(hr);
    if (SUCCEEDED(hr)) {
      in_scene_ = false;
      recording_state_block_ = false;
      parameters->BackBufferWidth = copy.BackBufferWidth;
      parameters->BackBufferHeight = copy.BackBufferHeight;
      if (copy.hDeviceWindow != nullptr) window_ = copy.hDeviceWindow;
      refresh_output_size();
      report_device_parameters(*parameters);
    }
    log_message(SUCCEEDED(hr) ? LogLevel::Info : LogLevel::Error,
                "Native D3D8 reset: result=0x%08lx", static_cast<unsigned long>(hr));
    transition_.store(false);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* destination,
                                    HWND override_window, const RGNDATA* dirty) override {
    const bool timing = observer_ != nullptr && observer_->observation_enabled();
    const uint64_t t0 = timing ? performance_counter() : 0;
    if (observer_ != nullptr) observer_->before_present(system_);
    if (!transition_.load()) {
      draw_native_overlay(overlay_, system_, in_scene_, recording_state_block_);
    }
    const uint64_t t1 = timing ? performance_counter() : 0;
    const HWND target = override_window != nullptr ? override_window : window_;
    HRESULT hr;
    {
      WindowDpiScope scope(target);
      if (observer_ != nullptr) observer_->present_window(system_, target);
      hr = system_->Present(source, destination, override_window, dirty);
      if (observer_ != nullptr) observer_->after_present(system_, hr);
    }
    const uint64_t t2 = timing ? performance_counter() : 0;
    if (FAILED(hr)) {
      log_error_thinned("native_present",
                        "Native D3D8 Present failed: HRESULT=0x%08lx source_rect=%u "
                        "destination_rect=%u override_window=%p device_window=%p "
                        "dirty_region=%u output=%ux%u; original result forwarded",
                        static_cast<unsigned long>(hr), source != nullptr ? 1u : 0u,
                        destination != nullptr ? 1u : 0u, static_cast<void*>(override_window),
                        static_cast<void*>(window_), dirty != nullptr ? 1u : 0u, width_,
                        height_);
    }
    if (observer_ != nullptr) {
      observer_->wait_for_compositor(system_, hr, PresentTiming{t1 - t0, t2 - t1});
    }
    note_native_present(overlay_, hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override {
    const HRESULT hr = system_->BeginScene();
    if (SUCCEEDED(hr)) {
      in_scene_ = true;
      if (observed()) observer_->scene_begun(system_);
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndScene() override {
    const HRESULT hr = system_->EndScene();
    if (SUCCEEDED(hr)) {
      in_scene_ = false;
      if (observed()) observer_->scene_ended(system_);
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override {
    const HRESULT hr = system_->BeginStateBlock();
    if (SUCCEEDED(hr)) recording_state_block_ = true;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD* token) override {
    const HRESULT hr = system_->EndStateBlock(token);
    if (SUCCEEDED(hr)) recording_state_block_ = false;
    return hr;
  }

  // --- forwarded slots, in interface order ---
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override {
    return system_->TestCooperativeLevel();
  }
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override {
    return system_->GetAvailableTextureMem();
  }
  HRESULT STDMETHODCALLTYPE ResourceManagerDiscardBytes(DWORD bytes) override {
    return system_->ResourceManagerDiscardBytes(bytes);
  }
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE* mode) override {
    return system_->GetDisplayMode(mode);
  }
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override {
    return system_->GetCreationParameters(out);
  }
  HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT x, UINT y,
                                                IDirect3DSurface8* bitmap) override {
    return system_->SetCursorProperties(x, y, bitmap);
  }
  void STDMETHODCALLTYPE SetCursorPosition(UINT x, UINT y, DWORD flags) override {
    system_->SetCursorPosition(x, y, flags);
  }
  WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL show) override {
    return system_->ShowCursor(show);
  }
  HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* parameters,
                                                      IDirect3DSwapChain8** out) override {
    return system_->CreateAdditionalSwapChain(parameters, out);
  }
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type,
                                          IDirect3DSurface8** out) override {
    return system_->GetBackBuffer(index, type, out);
  }
  HRESULT STDMETHODCALLTYPE GetRasterStatus(D3DRASTER_STATUS* status) override {
    return system_->GetRasterStatus(status);
  }
  void STDMETHODCALLTYPE SetGammaRamp(DWORD flags, const D3DGAMMARAMP* ramp) override {
    system_->SetGammaRamp(flags, ramp);
  }
  void STDMETHODCALLTYPE GetGammaRamp(D3DGAMMARAMP* ramp) override {
    system_->GetGammaRamp(ramp);
  }
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                          D3DFORMAT format, D3DPOOL pool,
                                          IDirect3DTexture8** out) override {
    return system_->CreateTexture(width, height, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT width, UINT height, UINT depth,
                                                UINT levels, DWORD usage, D3DFORMAT format,
                                                D3DPOOL pool,
                                                IDirect3DVolumeTexture8** out) override {
    return system_->CreateVolumeTexture(width, height, depth, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT edge, UINT levels, DWORD usage,
                                              D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DCubeTexture8** out) override {
    return system_->CreateCubeTexture(edge, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf,
                                               D3DPOOL pool,
                                               IDirect3DVertexBuffer8** out) override {
    return system_->CreateVertexBuffer(length, usage, fvf, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format,
                                              D3DPOOL pool,
                                              IDirect3DIndexBuffer8** out) override {
    return system_->CreateIndexBuffer(length, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                               D3DMULTISAMPLE_TYPE samples, WINBOOL lockable,
                                               IDirect3DSurface8** out) override {
    return system_->CreateRenderTarget(width, height, format, samples, lockable, out);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT width, UINT height,
                                                      D3DFORMAT format,
                                                      D3DMULTISAMPLE_TYPE samples,
                                                      IDirect3DSurface8** out) override {
    return system_->CreateDepthStencilSurface(width, height, format, samples, out);
  }
  HRESULT STDMETHODCALLTYPE CreateImageSurface(UINT width, UINT height, D3DFORMAT format,
                                               IDirect3DSurface8** out) override {
    return system_->CreateImageSurface(width, height, format, out);
  }
  HRESULT STDMETHODCALLTYPE CopyRects(IDirect3DSurface8* source, const RECT* rects,
                                      UINT count, IDirect3DSurface8* destination,
                                      const POINT* points) override {
    return system_->CopyRects(source, rects, count, destination, points);
  }
  HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture8* source,
                                          IDirect3DBaseTexture8* destination) override {
    return system_->UpdateTexture(source, destination);
  }
  HRESULT STDMETHODCALLTYPE GetFrontBuffer(IDirect3DSurface8* destination) override {
    return system_->GetFrontBuffer(destination);
  }
  HRESULT STDMETHODCALLTYPE SetRenderTarget(IDirect3DSurface8* target,
                                            IDirect3DSurface8* depth) override {
    return system_->SetRenderTarget(target, depth);
  }
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8** out) override {
    return system_->GetRenderTarget(out);
  }
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8** out) override {
    return system_->GetDepthStencilSurface(out);
  }
  HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags,
                                  D3DCOLOR color, float z, DWORD stencil) override {
    return system_->Clear(count, rects, flags, color, z, stencil);
  }
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE state,
                                         const D3DMATRIX* matrix) override {
    return system_->SetTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE state,
                                         D3DMATRIX* matrix) override {
    return system_->GetTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE state,
                                              const D3DMATRIX* matrix) override {
    return system_->MultiplyTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8* viewport) override {
    return system_->SetViewport(viewport);
  }
  HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT8* viewport) override {
    return system_->GetViewport(viewport);
  }
  HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL8* material) override {
    return system_->SetMaterial(material);
  }
  HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL8* material) override {
    return system_->GetMaterial(material);
  }
  HRESULT STDMETHODCALLTYPE SetLight(DWORD index, const D3DLIGHT8* light) override {
    return system_->SetLight(index, light);
  }
  HRESULT STDMETHODCALLTYPE GetLight(DWORD index, D3DLIGHT8* light) override {
    return system_->GetLight(index, light);
  }
  HRESULT STDMETHODCALLTYPE LightEnable(DWORD index, WINBOOL enable) override {
    return system_->LightEnable(index, enable);
  }
  HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD index, WINBOOL* enable) override {
    return system_->GetLightEnable(index, enable);
  }
  HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD index, const float* plane) override {
    return system_->SetClipPlane(index, plane);
  }
  HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD index, float* plane) override {
    return system_->GetClipPlane(index, plane);
  }
  HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override {
    return system_->SetRenderState(state, value);
  }
  HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override {
    return system_->GetRenderState(state, value);
  }
  HRESULT STDMETHODCALLTYPE ApplyStateBlock(DWORD token) override {
    return system_->ApplyStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE CaptureStateBlock(DWORD token) override {
    return system_->CaptureStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE DeleteStateBlock(DWORD token) override {
    return system_->DeleteStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE type, DWORD* token) override {
    return system_->CreateStateBlock(type, token);
  }
  HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS8* status) override {
    return system_->SetClipStatus(status);
  }
  HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS8* status) override {
    return system_->GetClipStatus(status);
  }
  HRESULT STDMETHODCALLTYPE GetTexture(DWORD stage, IDirect3DBaseTexture8** out) override {
    return system_->GetTexture(stage, out);
  }
  HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) override {
    return system_->SetTexture(stage, texture);
  }
  HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                 DWORD* value) override {
    return system_->GetTextureStageState(stage, type, value);
  }
  HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                 DWORD value) override {
    return system_->SetTextureStageState(stage, type, value);
  }
  HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* passes) override {
    return system_->ValidateDevice(passes);
  }
  HRESULT STDMETHODCALLTYPE GetInfo(DWORD id, void* data, DWORD size) override {
    return system_->GetInfo(id, data, size);
  }
  HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT palette,
                                              const PALETTEENTRY* entries) override {
    return system_->SetPaletteEntries(palette, entries);
  }
  HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT palette, PALETTEENTRY* entries) override {
    return system_->GetPaletteEntries(palette, entries);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT palette) override {
    return system_->SetCurrentTexturePalette(palette);
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT* palette) override {
    return system_->GetCurrentTexturePalette(palette);
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT start,
                                          UINT count) override {
    NativeDrawCall call{NativeDrawKind::DrawPrimitive, static_cast<uint32_t>(type),
                        {start, count}};
    return observed_draw(call, [&] { return system_->DrawPrimitive(type, start, count); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index,
                                                 UINT vertices, UINT start,
                                                 UINT count) override {
    NativeDrawCall call{NativeDrawKind::DrawIndexedPrimitive, static_cast<uint32_t>(type),
                        {min_index, vertices, start, count}};
    return observed_draw(call, [&] {
      return system_->DrawIndexedPrimitive(type, min_index, vertices, start, count);
    });
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count,
                                            const void* data, UINT stride) override {
    NativeDrawCall call{NativeDrawKind::DrawPrimitiveUP, static_cast<uint32_t>(type), {count}};
    call.vertex_data = data;
    call.vertex_stride = stride;
    return observed_draw(call,
                         [&] { return system_->DrawPrimitiveUP(type, count, data, stride); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index,
                                                   UINT vertices, UINT count,
                                                   const void* indices, D3DFORMAT format,
                                                   const void* data, UINT stride) override {
    NativeDrawCall call{NativeDrawKind::DrawIndexedPrimitiveUP, static_cast<uint32_t>(type),
                        {min_index, vertices, count}};
    call.index_data = indices;
    call.index_format = static_cast<uint32_t>(format);
    call.vertex_data = data;
    call.vertex_stride = stride;
    return observed_draw(call, [&] {
      return system_->DrawIndexedPrimitiveUP(type, min_index, vertices, count, indices, format,
                                             data, stride);
    });
  }
  HRESULT STDMETHODCALLTYPE ProcessVertices(UINT source_start, UINT destination_index,
                                            UINT count, IDirect3DVertexBuffer8* destination,
                                            DWORD flags) override {
    return system_->ProcessVertices(source_start, destination_index, count, destination,
                                    flags);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD* declaration, const DWORD* code,
                                               DWORD* shader, DWORD usage) override {
    return system_->CreateVertexShader(declaration, code, shader, usage);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShader(DWORD handle) override {
    return system_->SetVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShader(DWORD* handle) override {
    return system_->GetVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD handle) override {
    return system_->DeleteVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShaderConstant(DWORD index, const void* data,
                                                    DWORD count) override {
    return system_->SetVertexShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderConstant(DWORD index, void* data,
                                                    DWORD count) override {
    return system_->GetVertexShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderDeclaration(DWORD handle, void* data,
                                                       DWORD* size) override {
    return system_->GetVertexShaderDeclaration(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderFunction(DWORD handle, void* data,
                                                    DWORD* size) override {
    return system_->GetVertexShaderFunction(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer,
                                            UINT stride) override {
    return system_->SetStreamSource(stream, buffer, stride);
  }
  HRESULT STDMETHODCALLTYPE GetStreamSource(UINT stream, IDirect3DVertexBuffer8** buffer,
                                            UINT* stride) override {
    return system_->GetStreamSource(stream, buffer, stride);
  }
  HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer8* buffer,
                                       UINT base_vertex) override {
    return system_->SetIndices(buffer, base_vertex);
  }
  HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer8** buffer,
                                       UINT* base_vertex) override {
    return system_->GetIndices(buffer, base_vertex);
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD* code, DWORD* shader) override {
    return system_->CreatePixelShader(code, shader);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShader(DWORD handle) override {
    return system_->SetPixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShader(DWORD* handle) override {
    return system_->GetPixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD handle) override {
    return system_->DeletePixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShaderConstant(DWORD index, const void* data,
                                                   DWORD count) override {
    return system_->SetPixelShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderConstant(DWORD index, void* data,
                                                   DWORD count) override {
    return system_->GetPixelShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderFunction(DWORD handle, void* data,
                                                   DWORD* size) override {
    return system_->GetPixelShaderFunction(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT handle, const float* segments,
                                          const D3DRECTPATCH_INFO* info) override {
    return observed_draw(NativeDrawCall{NativeDrawKind::DrawRectPatch},
                         [&] { return system_->DrawRectPatch(handle, segments, info); });
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT handle, const float* segments,
                                         const D3DTRIPATCH_INFO* info) override {
    return observed_draw(NativeDrawCall{NativeDrawKind::DrawTriPatch},
                         [&] { return system_->DrawTriPatch(handle, segments, info); });
  }
  HRESULT STDMETHODCALLTYPE DeletePatch(UINT handle) override {
    return system_->DeletePatch(handle);
  }

 private:
  friend class WrapperIdentity<Device, IDirect3DDevice8, kIidDirect3DDevice8>;

  ~Device() {
    reset_native_overlay(overlay_);
    if (observer_ != nullptr) {
      if (parameters_reported_) observer_->device_released(this);
      observer_->device_detaching(system_);
    }
    system_->Release();
    observer_.reset();
    factory_->Release();
  }

  // Work recorded into a state block is not drawn now: the policy sees
  // only what reaches the frame.
  bool observed() const { return observer_ != nullptr && !recording_state_block_; }

  template <typename Forward>
  HRESULT observed_draw(const NativeDrawCall& call, Forward forward) {
    if (!observed()) return forward();
    observer_->before_draw(system_, width_, height_);
    observer_->before_draw_call(system_, call);
    const HRESULT hr = forward();
    observer_->after_draw(system_);
    observer_->after_draw_result(system_, hr);
    return hr;
  }

  // The size of back buffer 0; kept unchanged when it cannot be read.
  void refresh_output_size() {
    IDirect3DSurface8* surface = nullptr;
    if (SUCCEEDED(system_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface)) &&
        surface != nullptr) {
      D3DSURFACE_DESC description{};
      if (SUCCEEDED(surface->GetDesc(&description))) {
        width_ = description.Width;
        height_ = description.Height;
      }
      surface->Release();
    }
    read_diagnostics_mode(overlay_);
    if (observer_ != nullptr) observer_->observe_window(system_, window_, width_, height_);
  }

  IDirect3DDevice8* system_;
  IDirect3D8* factory_;
  HWND window_;
  std::unique_ptr<DeviceObserver> observer_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  D3DCAPS8 caps_{};
  bool caps_supplied_ = false;
  bool recording_state_block_ = false;
  bool parameters_reported_ = false;
  bool in_scene_ = false;
  std::atomic<bool> transition_{false};
  NativeOverlay overlay_;
};

namespace {

int awareness_of(DPI_AWARENESS_CONTEXT context) {
  return context != nullptr ? static_cast<int>(GetAwarenessFromDpiAwarenessContext(context))
                            : -1;
}

}  // namespace

HRESULT wrap_native_device(IDirect3D8* system_factory, IDirect3D8* factory_for_get_direct3d,
                           UINT adapter, D3DDEVTYPE device_type, HWND focus_window,
                           DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                           IDirect3DDevice8** out_device, ObserverFactory observer_factory,
                           const D3DCAPS8* supplied_caps) {
  if (out_device == nullptr) return E_POINTER;
  *out_device = nullptr;
  if (parameters == nullptr || system_factory == nullptr ||
      factory_for_get_direct3d == nullptr) {
    return E_INVALIDARG;
  }
  // The system sees a copy: only the back buffer size goes back to the caller.
  D3DPRESENT_PARAMETERS copy = *parameters;
  std::unique_ptr<DeviceObserver> observer;
  if (observer_factory != nullptr) {
    const ObserverCreationInfo info{adapter, static_cast<uint32_t>(device_type), focus_window,
                                    behaviour_flags, system_factory->GetAdapterMonitor(adapter)};
    observer = observer_factory(info);
    if (observer == nullptr) {
      log_message(LogLevel::Error, "Native D3D8 observer allocation failed");
      return E_OUTOFMEMORY;
    }
    if (!observer->prepare_parameters(copy)) {
      observer->parameters_result(E_INVALIDARG);
      return E_INVALIDARG;
    }
  }

  const HWND window = copy.hDeviceWindow != nullptr ? copy.hDeviceWindow : focus_window;
  IDirect3DDevice8* system_device = nullptr;
  HRESULT hr;
  {
    WindowDpiScope scope(window);
    hr = system_factory->CreateDevice(adapter, device_type, focus_window, behaviour_flags,
                                      &copy, &system_device);
  }
  if (observer != nullptr) observer->parameters_result(hr);
  if (FAILED(hr)) return hr;
  if (system_device == nullptr) return E_FAIL;

  Device* device = new (std::nothrow)
      Device(system_device, factory_for_get_direct3d, window, std::move(observer), supplied_caps);
  if (device == nullptr) {
    system_device->Release();
    return E_OUTOFMEMORY;
  }
  parameters->BackBufferWidth = copy.BackBufferWidth;
  parameters->BackBufferHeight = copy.BackBufferHeight;
  *out_device = device;
  device->report_device_parameters(*parameters);

  log_message(LogLevel::Info,
              "Native D3D8 device ready: adapter=%u size=%ux%u windowed=%u window_dpi=%u "
              "window_awareness=%d caller_awareness=%d scoped_window_apis=1 type=%lu "
              "flags=0x%08lx swap_effect=%u back_buffers=%u msaa=%u",
              adapter, copy.BackBufferWidth, copy.BackBufferHeight, copy.Windowed ? 1u : 0u,
              window != nullptr ? GetDpiForWindow(window) : 0u,
              awareness_of(window != nullptr ? GetWindowDpiAwarenessContext(window) : nullptr),
              awareness_of(GetThreadDpiAwarenessContext()),
              static_cast<unsigned long>(device_type), static_cast<unsigned long>(behaviour_flags),
              static_cast<unsigned>(copy.SwapEffect), copy.BackBufferCount,
              static_cast<unsigned>(copy.MultiSampleType));
  return hr;
}

}  // namespace vorla::native
