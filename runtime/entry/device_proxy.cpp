// The device the game holds: forwards every call, times the time spent in
// the device, and measures the frame rate at Present.

#include "runtime/entry/device_proxy.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "runtime/core/log.h"
#include "runtime/entry/call_timer.h"
#include "runtime/entry/native/interface_ids.h"
#include "runtime/entry/rate_meter.h"

namespace vorla {
namespace {

std::atomic<uint64_t> g_session_serial{0};

class DeviceProxy final : public IDirect3DDevice8 {
 public:
  DeviceProxy(IDirect3DDevice8* inner, IDirect3D8* owner, HWND window)
      : inner_(inner), owner_(owner), window_(window), session_(++g_session_serial) {
    owner_->AddRef();
  }
  DeviceProxy(const DeviceProxy&) = delete;
  DeviceProxy& operator=(const DeviceProxy&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!native::is_own_interface(iid, native::kIidDirect3DDevice8)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDirect3DDevice8*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override {
    CallTimer timer(counters_);
    if (out == nullptr) return inner_->GetDirect3D(out);
    owner_->AddRef();
    *out = owner_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->Reset(parameters);
    log_message(FAILED(hr) ? LogLevel::Error : LogLevel::Info, "Device Reset result=0x%08lx",
                static_cast<unsigned long>(hr));
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* destination,
                                    HWND override_window, const RGNDATA* dirty) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->Present(source, destination, override_window, dirty);
    timer.stop();
    // A failed Present is no frame.
    if (SUCCEEDED(hr)) count_frame(performance_ticks(), performance_frequency());
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* caps) override {
    CallTimer timer(counters_);
    return inner_->GetDeviceCaps(caps);
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override {
    CallTimer timer(counters_);
    return inner_->BeginScene();
  }
  HRESULT STDMETHODCALLTYPE EndScene() override {
    CallTimer timer(counters_);
    return inner_->EndScene();
  }
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override {
    CallTimer timer(counters_);
    return inner_->BeginStateBlock();
  }
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD* token) override {
    CallTimer timer(counters_);
    return inner_->EndStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override {
    CallTimer timer(counters_);
    return inner_->TestCooperativeLevel();
  }
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override {
    CallTimer timer(counters_);
    return inner_->GetAvailableTextureMem();
  }
  HRESULT STDMETHODCALLTYPE ResourceManagerDiscardBytes(DWORD bytes) override {
    CallTimer timer(counters_);
    return inner_->ResourceManagerDiscardBytes(bytes);
  }
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE* mode) override {
    CallTimer timer(counters_);
    return inner_->GetDisplayMode(mode);
  }
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) override {
    CallTimer timer(counters_);
    return inner_->GetCreationParameters(out);
  }
  HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT x, UINT y,
                                                IDirect3DSurface8* bitmap) override {
    CallTimer timer(counters_);
    return inner_->SetCursorProperties(x, y, bitmap);
  }
  void STDMETHODCALLTYPE SetCursorPosition(UINT x, UINT y, DWORD flags) override {
    CallTimer timer(counters_);
    inner_->SetCursorPosition(x, y, flags);
  }
  WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL show) override {
    CallTimer timer(counters_);
    return inner_->ShowCursor(show);
  }
  HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* parameters,
                                                      IDirect3DSwapChain8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateAdditionalSwapChain(parameters, out);
  }
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type,
                                          IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->GetBackBuffer(index, type, out);
  }
  HRESULT STDMETHODCALLTYPE GetRasterStatus(D3DRASTER_STATUS* status) override {
    CallTimer timer(counters_);
    return inner_->GetRasterStatus(status);
  }
  void STDMETHODCALLTYPE SetGammaRamp(DWORD flags, const D3DGAMMARAMP* ramp) override {
    CallTimer timer(counters_);
    inner_->SetGammaRamp(flags, ramp);
  }
  void STDMETHODCALLTYPE GetGammaRamp(D3DGAMMARAMP* ramp) override {
    CallTimer timer(counters_);
    inner_->GetGammaRamp(ramp);
  }
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                          D3DFORMAT format, D3DPOOL pool,
                                          IDirect3DTexture8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateTexture(width, height, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels,
                                                DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                                IDirect3DVolumeTexture8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateVolumeTexture(width, height, depth, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format,
                                              D3DPOOL pool, IDirect3DCubeTexture8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateCubeTexture(edge, levels, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                               IDirect3DVertexBuffer8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateVertexBuffer(length, usage, fvf, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format,
                                              D3DPOOL pool, IDirect3DIndexBuffer8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateIndexBuffer(length, usage, format, pool, out);
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                               D3DMULTISAMPLE_TYPE samples, WINBOOL lockable,
                                               IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateRenderTarget(width, height, format, samples, lockable, out);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                      D3DMULTISAMPLE_TYPE samples,
                                                      IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateDepthStencilSurface(width, height, format, samples, out);
  }
  HRESULT STDMETHODCALLTYPE CreateImageSurface(UINT width, UINT height, D3DFORMAT format,
                                               IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->CreateImageSurface(width, height, format, out);
  }
  HRESULT STDMETHODCALLTYPE CopyRects(IDirect3DSurface8* source, const RECT* rects, UINT count,
                                      IDirect3DSurface8* destination,
                                      const POINT* points) override {
    CallTimer timer(counters_);
    return inner_->CopyRects(source, rects, count, destination, points);
  }
  HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture8* source,
                                          IDirect3DBaseTexture8* destination) override {
    CallTimer timer(counters_);
    return inner_->UpdateTexture(source, destination);
  }
  HRESULT STDMETHODCALLTYPE GetFrontBuffer(IDirect3DSurface8* destination) override {
    CallTimer timer(counters_);
    return inner_->GetFrontBuffer(destination);
  }
  HRESULT STDMETHODCALLTYPE SetRenderTarget(IDirect3DSurface8* target,
                                            IDirect3DSurface8* depth) override {
    CallTimer timer(counters_);
    return inner_->SetRenderTarget(target, depth);
  }
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->GetRenderTarget(out);
  }
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8** out) override {
    CallTimer timer(counters_);
    return inner_->GetDepthStencilSurface(out);
  }
  HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color,
                                  float z, DWORD stencil) override {
    CallTimer timer(counters_);
    return inner_->Clear(count, rects, flags, color, z, stencil);
  }
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE state,
                                         const D3DMATRIX* matrix) override {
    CallTimer timer(counters_);
    return inner_->SetTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix) override {
    CallTimer timer(counters_);
    return inner_->GetTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE state,
                                              const D3DMATRIX* matrix) override {
    CallTimer timer(counters_);
    return inner_->MultiplyTransform(state, matrix);
  }
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8* viewport) override {
    CallTimer timer(counters_);
    return inner_->SetViewport(viewport);
  }
  HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT8* viewport) override {
    CallTimer timer(counters_);
    return inner_->GetViewport(viewport);
  }
  HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL8* material) override {
    CallTimer timer(counters_);
    return inner_->SetMaterial(material);
  }
  HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL8* material) override {
    CallTimer timer(counters_);
    return inner_->GetMaterial(material);
  }
  HRESULT STDMETHODCALLTYPE SetLight(DWORD index, const D3DLIGHT8* light) override {
    CallTimer timer(counters_);
    return inner_->SetLight(index, light);
  }
  HRESULT STDMETHODCALLTYPE GetLight(DWORD index, D3DLIGHT8* light) override {
    CallTimer timer(counters_);
    return inner_->GetLight(index, light);
  }
  HRESULT STDMETHODCALLTYPE LightEnable(DWORD index, WINBOOL enable) override {
    CallTimer timer(counters_);
    return inner_->LightEnable(index, enable);
  }
  HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD index, WINBOOL* enable) override {
    CallTimer timer(counters_);
    return inner_->GetLightEnable(index, enable);
  }
  HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD index, const float* plane) override {
    CallTimer timer(counters_);
    return inner_->SetClipPlane(index, plane);
  }
  HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD index, float* plane) override {
    CallTimer timer(counters_);
    return inner_->GetClipPlane(index, plane);
  }
  HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override {
    CallTimer timer(counters_);
    return inner_->SetRenderState(state, value);
  }
  HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override {
    CallTimer timer(counters_);
    return inner_->GetRenderState(state, value);
  }
  HRESULT STDMETHODCALLTYPE ApplyStateBlock(DWORD token) override {
    CallTimer timer(counters_);
    return inner_->ApplyStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE CaptureStateBlock(DWORD token) override {
    CallTimer timer(counters_);
    return inner_->CaptureStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE DeleteStateBlock(DWORD token) override {
    CallTimer timer(counters_);
    return inner_->DeleteStateBlock(token);
  }
  HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE type, DWORD* token) override {
    CallTimer timer(counters_);
    return inner_->CreateStateBlock(type, token);
  }
  HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS8* status) override {
    CallTimer timer(counters_);
    return inner_->SetClipStatus(status);
  }
  HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS8* status) override {
    CallTimer timer(counters_);
    return inner_->GetClipStatus(status);
  }
  HRESULT STDMETHODCALLTYPE GetTexture(DWORD stage, IDirect3DBaseTexture8** out) override {
    CallTimer timer(counters_);
    return inner_->GetTexture(stage, out);
  }
  HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) override {
    CallTimer timer(counters_);
    return inner_->SetTexture(stage, texture);
  }
  HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                 DWORD* value) override {
    CallTimer timer(counters_);
    return inner_->GetTextureStageState(stage, type, value);
  }
  HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                 DWORD value) override {
    CallTimer timer(counters_);
    return inner_->SetTextureStageState(stage, type, value);
  }
  HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* passes) override {
    CallTimer timer(counters_);
    return inner_->ValidateDevice(passes);
  }
  HRESULT STDMETHODCALLTYPE GetInfo(DWORD id, void* data, DWORD size) override {
    CallTimer timer(counters_);
    return inner_->GetInfo(id, data, size);
  }
  HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT palette, const PALETTEENTRY* entries) override {
    CallTimer timer(counters_);
    return inner_->SetPaletteEntries(palette, entries);
  }
  HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT palette, PALETTEENTRY* entries) override {
    CallTimer timer(counters_);
    return inner_->GetPaletteEntries(palette, entries);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT palette) override {
    CallTimer timer(counters_);
    return inner_->SetCurrentTexturePalette(palette);
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT* palette) override {
    CallTimer timer(counters_);
    return inner_->GetCurrentTexturePalette(palette);
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) override {
    CallTimer timer(counters_);
    return inner_->DrawPrimitive(type, start, count);
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index,
                                                 UINT vertices, UINT start, UINT count) override {
    CallTimer timer(counters_);
    return inner_->DrawIndexedPrimitive(type, min_index, vertices, start, count);
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data,
                                            UINT stride) override {
    CallTimer timer(counters_);
    return inner_->DrawPrimitiveUP(type, count, data, stride);
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index,
                                                   UINT vertices, UINT count, const void* indices,
                                                   D3DFORMAT format, const void* data,
                                                   UINT stride) override {
    CallTimer timer(counters_);
    return inner_->DrawIndexedPrimitiveUP(type, min_index, vertices, count, indices, format, data,
                                          stride);
  }
  HRESULT STDMETHODCALLTYPE ProcessVertices(UINT source_start, UINT destination_index, UINT count,
                                            IDirect3DVertexBuffer8* destination,
                                            DWORD flags) override {
    CallTimer timer(counters_);
    return inner_->ProcessVertices(source_start, destination_index, count, destination, flags);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD* declaration, const DWORD* code,
                                               DWORD* shader, DWORD usage) override {
    CallTimer timer(counters_);
    return inner_->CreateVertexShader(declaration, code, shader, usage);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShader(DWORD handle) override {
    CallTimer timer(counters_);
    return inner_->SetVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShader(DWORD* handle) override {
    CallTimer timer(counters_);
    return inner_->GetVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD handle) override {
    CallTimer timer(counters_);
    return inner_->DeleteVertexShader(handle);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShaderConstant(DWORD index, const void* data,
                                                    DWORD count) override {
    CallTimer timer(counters_);
    return inner_->SetVertexShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderConstant(DWORD index, void* data, DWORD count) override {
    CallTimer timer(counters_);
    return inner_->GetVertexShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderDeclaration(DWORD handle, void* data,
                                                       DWORD* size) override {
    CallTimer timer(counters_);
    return inner_->GetVertexShaderDeclaration(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderFunction(DWORD handle, void* data,
                                                    DWORD* size) override {
    CallTimer timer(counters_);
    return inner_->GetVertexShaderFunction(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer,
                                            UINT stride) override {
    CallTimer timer(counters_);
    return inner_->SetStreamSource(stream, buffer, stride);
  }
  HRESULT STDMETHODCALLTYPE GetStreamSource(UINT stream, IDirect3DVertexBuffer8** buffer,
                                            UINT* stride) override {
    CallTimer timer(counters_);
    return inner_->GetStreamSource(stream, buffer, stride);
  }
  HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) override {
    CallTimer timer(counters_);
    return inner_->SetIndices(buffer, base_vertex);
  }
  HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer8** buffer, UINT* base_vertex) override {
    CallTimer timer(counters_);
    return inner_->GetIndices(buffer, base_vertex);
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD* code, DWORD* shader) override {
    CallTimer timer(counters_);
    return inner_->CreatePixelShader(code, shader);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShader(DWORD handle) override {
    CallTimer timer(counters_);
    return inner_->SetPixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShader(DWORD* handle) override {
    CallTimer timer(counters_);
    return inner_->GetPixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD handle) override {
    CallTimer timer(counters_);
    return inner_->DeletePixelShader(handle);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShaderConstant(DWORD index, const void* data,
                                                   DWORD count) override {
    CallTimer timer(counters_);
    return inner_->SetPixelShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderConstant(DWORD index, void* data, DWORD count) override {
    CallTimer timer(counters_);
    return inner_->GetPixelShaderConstant(index, data, count);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderFunction(DWORD handle, void* data, DWORD* size) override {
    CallTimer timer(counters_);
    return inner_->GetPixelShaderFunction(handle, data, size);
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT handle, const float* segments,
                                          const D3DRECTPATCH_INFO* info) override {
    CallTimer timer(counters_);
    return inner_->DrawRectPatch(handle, segments, info);
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT handle, const float* segments,
                                         const D3DTRIPATCH_INFO* info) override {
    CallTimer timer(counters_);
    return inner_->DrawTriPatch(handle, segments, info);
  }
  HRESULT STDMETHODCALLTYPE DeletePatch(UINT handle) override {
    CallTimer timer(counters_);
    return inner_->DeletePatch(handle);
  }

 private:
  ~DeviceProxy() {
    inner_->Release();
    owner_->Release();
  }

  void count_frame(int64_t now, int64_t frequency) {
    ++presents_;
    if (!update_rate_meter(frames_, now, frequency, 1)) return;
    log_message(LogLevel::Info,
                "VORLA device timing: session=%llu presents=%llu fps=%.2f frame_ms=%.3f "
                "device_api_calls=%llu device_api_ms=%.3f",
                static_cast<unsigned long long>(session_),
                static_cast<unsigned long long>(presents_), frames_.rate, frames_.period_ms,
                static_cast<unsigned long long>(counters_.calls), call_timer_total_ms(counters_));
  }

  IDirect3DDevice8* inner_;
  IDirect3D8* owner_;
  HWND window_;
  std::atomic<ULONG> references_{1};
  CallTimerCounters counters_;
  RateMeter frames_;
  uint64_t presents_ = 0;
  uint64_t session_;
};

}  // namespace

IDirect3DDevice8* create_device_proxy(IDirect3DDevice8* inner, IDirect3D8* owner, HWND window) {
  DeviceProxy* proxy = new (std::nothrow) DeviceProxy(inner, owner, window);
  if (proxy == nullptr) {
    log_message(LogLevel::Error, "Device wrapper allocation failed; preserving native device");
    return inner;
  }
  return proxy;
}

}  // namespace vorla
