#pragma once
// A thin IDirect3DDevice8 over a real device that can report itself lost,
// hand out vertex buffers whose Lock fails, and answer a surface of another
// size as back buffer 0: faults and changes the real device cannot be made
// to show on demand. Everything else goes to the real device unchanged.

#include <d3d8.h>
#include <windows.h>

namespace vorla::testing {

// A real vertex buffer whose Lock answers `lock_result`.
class FailingLockVertexBuffer final : public IDirect3DVertexBuffer8 {
 public:
  FailingLockVertexBuffer(IDirect3DVertexBuffer8* inner, HRESULT lock_result, int& lock_calls)
      : inner_(inner), lock_result_(lock_result), lock_calls_(lock_calls) {}

  IDirect3DVertexBuffer8* inner() const { return inner_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    return inner_->QueryInterface(id, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      inner_->Release();
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice8** out) override {
    return inner_->GetDevice(out);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID id, const void* data, DWORD size,
                                           DWORD flags) override {
    return inner_->SetPrivateData(id, data, size, flags);
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID id, void* data, DWORD* size) override {
    return inner_->GetPrivateData(id, data, size);
  }
  HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID id) override {
    return inner_->FreePrivateData(id);
  }
  DWORD STDMETHODCALLTYPE SetPriority(DWORD priority) override {
    return inner_->SetPriority(priority);
  }
  DWORD STDMETHODCALLTYPE GetPriority() override { return inner_->GetPriority(); }
  void STDMETHODCALLTYPE PreLoad() override { inner_->PreLoad(); }
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return inner_->GetType(); }
  HRESULT STDMETHODCALLTYPE Lock(UINT, UINT, BYTE** data, DWORD) override {
    if (data != nullptr) *data = nullptr;
    ++lock_calls_;
    return lock_result_;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return inner_->Unlock(); }
  HRESULT STDMETHODCALLTYPE GetDesc(D3DVERTEXBUFFER_DESC* description) override {
    return inner_->GetDesc(description);
  }

 private:
  ~FailingLockVertexBuffer() = default;
  IDirect3DVertexBuffer8* inner_;
  HRESULT lock_result_;
  int& lock_calls_;
  ULONG references_ = 1;
};

class ThinDevice final : public IDirect3DDevice8 {
 public:
  // Holds one reference to `inner` for its lifetime.
  explicit ThinDevice(IDirect3DDevice8* inner) : inner_(inner) { inner_->AddRef(); }
  ~ThinDevice() {
    if (back_buffer != nullptr) back_buffer->Release();
    inner_->Release();
  }
  ThinDevice(const ThinDevice&) = delete;
  ThinDevice& operator=(const ThinDevice&) = delete;

  // What the tests set.
  HRESULT cooperative_level = D3D_OK;        // anything but D3D_OK reports the device lost
  HRESULT vertex_lock_result = D3D_OK;       // a failure here hands out failing buffers
  IDirect3DSurface8* back_buffer = nullptr;  // owned; stands for back buffer 0 when set
  // What the tests read.
  int vertex_buffers_created = 0;
  int failing_buffers = 0;
  int failed_locks = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    return inner_->QueryInterface(id, out);
  }
  // Owned by the test on the stack: counting only.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override {
    return FAILED(cooperative_level) ? cooperative_level : inner_->TestCooperativeLevel();
  }
  HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT length, DWORD usage, DWORD format, D3DPOOL pool,
                                               IDirect3DVertexBuffer8** out) override {
    ++vertex_buffers_created;
    const HRESULT hr = inner_->CreateVertexBuffer(length, usage, format, pool, out);
    if (SUCCEEDED(hr) && FAILED(vertex_lock_result)) {
      *out = new FailingLockVertexBuffer(*out, vertex_lock_result, failed_locks);
      ++failing_buffers;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type,
                                          IDirect3DSurface8** out) override {
    if (back_buffer == nullptr || index != 0) return inner_->GetBackBuffer(index, type, out);
    back_buffer->AddRef();
    *out = back_buffer;
    return D3D_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer,
                                            UINT stride) override {
    return inner_->SetStreamSource(stream, buffer, stride);
  }

  // Forwarded as they are.
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override {
    return inner_->GetAvailableTextureMem();
  }
  HRESULT STDMETHODCALLTYPE ResourceManagerDiscardBytes(DWORD a0) override {
    return inner_->ResourceManagerDiscardBytes(a0);
  }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** a0) override {
    return inner_->GetDirect3D(a0);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* a0) override {
    return inner_->GetDeviceCaps(a0);
  }
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE* a0) override {
    return inner_->GetDisplayMode(a0);
  }
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* a0) override {
    return inner_->GetCreationParameters(a0);
  }
  HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT a0, UINT a1, IDirect3DSurface8* a2) override {
    return inner_->SetCursorProperties(a0, a1, a2);
  }
  void STDMETHODCALLTYPE SetCursorPosition(UINT a0, UINT a1, DWORD a2) override {
    inner_->SetCursorPosition(a0, a1, a2);
  }
  WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL a0) override { return inner_->ShowCursor(a0); }
  HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* a0,
                                                      IDirect3DSwapChain8** a1) override {
    return inner_->CreateAdditionalSwapChain(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* a0) override { return inner_->Reset(a0); }
  HRESULT STDMETHODCALLTYPE Present(const RECT* a0, const RECT* a1, HWND a2,
                                    const RGNDATA* a3) override {
    return inner_->Present(a0, a1, a2, a3);
  }
  HRESULT STDMETHODCALLTYPE GetRasterStatus(D3DRASTER_STATUS* a0) override {
    return inner_->GetRasterStatus(a0);
  }
  void STDMETHODCALLTYPE SetGammaRamp(DWORD a0, const D3DGAMMARAMP* a1) override {
    inner_->SetGammaRamp(a0, a1);
  }
  void STDMETHODCALLTYPE GetGammaRamp(D3DGAMMARAMP* a0) override { inner_->GetGammaRamp(a0); }
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT a0, UINT a1, UINT a2, DWORD a3, D3DFORMAT a4,
                                          D3DPOOL a5, IDirect3DTexture8** a6) override {
    return inner_->CreateTexture(a0, a1, a2, a3, a4, a5, a6);
  }
  HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT a0, UINT a1, UINT a2, UINT a3, DWORD a4,
                                                D3DFORMAT a5, D3DPOOL a6,
                                                IDirect3DVolumeTexture8** a7) override {
    return inner_->CreateVolumeTexture(a0, a1, a2, a3, a4, a5, a6, a7);
  }
  HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT a0, UINT a1, DWORD a2, D3DFORMAT a3, D3DPOOL a4,
                                              IDirect3DCubeTexture8** a5) override {
    return inner_->CreateCubeTexture(a0, a1, a2, a3, a4, a5);
  }
  HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT a0, DWORD a1, D3DFORMAT a2, D3DPOOL a3,
                                              IDirect3DIndexBuffer8** a4) override {
    return inner_->CreateIndexBuffer(a0, a1, a2, a3, a4);
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT a0, UINT a1, D3DFORMAT a2,
                                               D3DMULTISAMPLE_TYPE a3, WINBOOL a4,
                                               IDirect3DSurface8** a5) override {
    return inner_->CreateRenderTarget(a0, a1, a2, a3, a4, a5);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT a0, UINT a1, D3DFORMAT a2,
                                                      D3DMULTISAMPLE_TYPE a3,
                                                      IDirect3DSurface8** a4) override {
    return inner_->CreateDepthStencilSurface(a0, a1, a2, a3, a4);
  }
  HRESULT STDMETHODCALLTYPE CreateImageSurface(UINT a0, UINT a1, D3DFORMAT a2,
                                               IDirect3DSurface8** a3) override {
    return inner_->CreateImageSurface(a0, a1, a2, a3);
  }
  HRESULT STDMETHODCALLTYPE CopyRects(IDirect3DSurface8* a0, const RECT* a1, UINT a2,
                                      IDirect3DSurface8* a3, const POINT* a4) override {
    return inner_->CopyRects(a0, a1, a2, a3, a4);
  }
  HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture8* a0,
                                          IDirect3DBaseTexture8* a1) override {
    return inner_->UpdateTexture(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetFrontBuffer(IDirect3DSurface8* a0) override {
    return inner_->GetFrontBuffer(a0);
  }
  HRESULT STDMETHODCALLTYPE SetRenderTarget(IDirect3DSurface8* a0, IDirect3DSurface8* a1) override {
    return inner_->SetRenderTarget(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8** a0) override {
    return inner_->GetRenderTarget(a0);
  }
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8** a0) override {
    return inner_->GetDepthStencilSurface(a0);
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override { return inner_->BeginScene(); }
  HRESULT STDMETHODCALLTYPE EndScene() override { return inner_->EndScene(); }
  HRESULT STDMETHODCALLTYPE Clear(DWORD a0, const D3DRECT* a1, DWORD a2, D3DCOLOR a3, float a4,
                                  DWORD a5) override {
    return inner_->Clear(a0, a1, a2, a3, a4, a5);
  }
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE a0, const D3DMATRIX* a1) override {
    return inner_->SetTransform(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE a0, D3DMATRIX* a1) override {
    return inner_->GetTransform(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE a0,
                                              const D3DMATRIX* a1) override {
    return inner_->MultiplyTransform(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8* a0) override {
    return inner_->SetViewport(a0);
  }
  HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT8* a0) override {
    return inner_->GetViewport(a0);
  }
  HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL8* a0) override {
    return inner_->SetMaterial(a0);
  }
  HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL8* a0) override {
    return inner_->GetMaterial(a0);
  }
  HRESULT STDMETHODCALLTYPE SetLight(DWORD a0, const D3DLIGHT8* a1) override {
    return inner_->SetLight(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetLight(DWORD a0, D3DLIGHT8* a1) override {
    return inner_->GetLight(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE LightEnable(DWORD a0, WINBOOL a1) override {
    return inner_->LightEnable(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD a0, WINBOOL* a1) override {
    return inner_->GetLightEnable(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD a0, const float* a1) override {
    return inner_->SetClipPlane(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD a0, float* a1) override {
    return inner_->GetClipPlane(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE a0, DWORD a1) override {
    return inner_->SetRenderState(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE a0, DWORD* a1) override {
    return inner_->GetRenderState(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override { return inner_->BeginStateBlock(); }
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD* a0) override { return inner_->EndStateBlock(a0); }
  HRESULT STDMETHODCALLTYPE ApplyStateBlock(DWORD a0) override {
    return inner_->ApplyStateBlock(a0);
  }
  HRESULT STDMETHODCALLTYPE CaptureStateBlock(DWORD a0) override {
    return inner_->CaptureStateBlock(a0);
  }
  HRESULT STDMETHODCALLTYPE DeleteStateBlock(DWORD a0) override {
    return inner_->DeleteStateBlock(a0);
  }
  HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE a0, DWORD* a1) override {
    return inner_->CreateStateBlock(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS8* a0) override {
    return inner_->SetClipStatus(a0);
  }
  HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS8* a0) override {
    return inner_->GetClipStatus(a0);
  }
  HRESULT STDMETHODCALLTYPE GetTexture(DWORD a0, IDirect3DBaseTexture8** a1) override {
    return inner_->GetTexture(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetTexture(DWORD a0, IDirect3DBaseTexture8* a1) override {
    return inner_->SetTexture(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1,
                                                 DWORD* a2) override {
    return inner_->GetTextureStageState(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1,
                                                 DWORD a2) override {
    return inner_->SetTextureStageState(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* a0) override {
    return inner_->ValidateDevice(a0);
  }
  HRESULT STDMETHODCALLTYPE GetInfo(DWORD a0, void* a1, DWORD a2) override {
    return inner_->GetInfo(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT a0, const PALETTEENTRY* a1) override {
    return inner_->SetPaletteEntries(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT a0, PALETTEENTRY* a1) override {
    return inner_->GetPaletteEntries(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT a0) override {
    return inner_->SetCurrentTexturePalette(a0);
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT* a0) override {
    return inner_->GetCurrentTexturePalette(a0);
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE a0, UINT a1, UINT a2) override {
    return inner_->DrawPrimitive(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE a0, UINT a1, UINT a2, UINT a3,
                                                 UINT a4) override {
    return inner_->DrawIndexedPrimitive(a0, a1, a2, a3, a4);
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, const void* a2,
                                            UINT a3) override {
    return inner_->DrawPrimitiveUP(a0, a1, a2, a3);
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, UINT a2, UINT a3,
                                                   const void* a4, D3DFORMAT a5, const void* a6,
                                                   UINT a7) override {
    return inner_->DrawIndexedPrimitiveUP(a0, a1, a2, a3, a4, a5, a6, a7);
  }
  HRESULT STDMETHODCALLTYPE ProcessVertices(UINT a0, UINT a1, UINT a2, IDirect3DVertexBuffer8* a3,
                                            DWORD a4) override {
    return inner_->ProcessVertices(a0, a1, a2, a3, a4);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD* a0, const DWORD* a1, DWORD* a2,
                                               DWORD a3) override {
    return inner_->CreateVertexShader(a0, a1, a2, a3);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShader(DWORD a0) override {
    return inner_->SetVertexShader(a0);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShader(DWORD* a0) override {
    return inner_->GetVertexShader(a0);
  }
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD a0) override {
    return inner_->DeleteVertexShader(a0);
  }
  HRESULT STDMETHODCALLTYPE SetVertexShaderConstant(DWORD a0, const void* a1, DWORD a2) override {
    return inner_->SetVertexShaderConstant(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderConstant(DWORD a0, void* a1, DWORD a2) override {
    return inner_->GetVertexShaderConstant(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderDeclaration(DWORD a0, void* a1, DWORD* a2) override {
    return inner_->GetVertexShaderDeclaration(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderFunction(DWORD a0, void* a1, DWORD* a2) override {
    return inner_->GetVertexShaderFunction(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetStreamSource(UINT a0, IDirect3DVertexBuffer8** a1,
                                            UINT* a2) override {
    return inner_->GetStreamSource(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer8* a0, UINT a1) override {
    return inner_->SetIndices(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer8** a0, UINT* a1) override {
    return inner_->GetIndices(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD* a0, DWORD* a1) override {
    return inner_->CreatePixelShader(a0, a1);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShader(DWORD a0) override { return inner_->SetPixelShader(a0); }
  HRESULT STDMETHODCALLTYPE GetPixelShader(DWORD* a0) override {
    return inner_->GetPixelShader(a0);
  }
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD a0) override {
    return inner_->DeletePixelShader(a0);
  }
  HRESULT STDMETHODCALLTYPE SetPixelShaderConstant(DWORD a0, const void* a1, DWORD a2) override {
    return inner_->SetPixelShaderConstant(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderConstant(DWORD a0, void* a1, DWORD a2) override {
    return inner_->GetPixelShaderConstant(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderFunction(DWORD a0, void* a1, DWORD* a2) override {
    return inner_->GetPixelShaderFunction(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT a0, const float* a1,
                                          const D3DRECTPATCH_INFO* a2) override {
    return inner_->DrawRectPatch(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT a0, const float* a1,
                                         const D3DTRIPATCH_INFO* a2) override {
    return inner_->DrawTriPatch(a0, a1, a2);
  }
  HRESULT STDMETHODCALLTYPE DeletePatch(UINT a0) override { return inner_->DeletePatch(a0); }

 private:
  IDirect3DDevice8* inner_;
};

}  // namespace vorla::testing
