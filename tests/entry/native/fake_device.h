#pragma once
// An IDirect3DDevice8 that writes every call into a journal shared with a
// fake observer, so that tests can read the order of both, and that fails
// or calls back on demand.

#include <windows.h>

#include <d3d8.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorla::testing {

using Journal = std::vector<std::string>;

// A surface of a given size that notes its description reads and releases.
class FakeSurface final : public IDirect3DSurface8 {
 public:
  FakeSurface(Journal& journal, UINT width, UINT height)
      : journal_(journal), width_(width), height_(height) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override {
    journal_.push_back("surface:Release");
    return --references;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice8**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContainer(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* description) override {
    journal_.push_back("surface:GetDesc");
    if (FAILED(desc_result)) return desc_result;
    *description = {};
    description->Width = width_;
    description->Height = height_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT*, const RECT*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRect() override { return E_NOTIMPL; }

  HRESULT desc_result = S_OK;
  ULONG references = 1;

 private:
  Journal& journal_;
  UINT width_;
  UINT height_;
};

class FakeDevice final : public IDirect3DDevice8 {
 public:
  explicit FakeDevice(Journal& journal) : journal_(journal) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return result_of("QueryInterface");
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (references == 0) ++over_releases;
    else --references;
    if (references == 0) journal_.push_back("device:final-release");
    return references;
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override {
    note(parameters == nullptr ? "Reset(null)" : "Reset");
    if (during_reset) during_reset();
    return configured("Reset");
  }
  HRESULT STDMETHODCALLTYPE Present(const RECT*, const RECT*, HWND, const RGNDATA*) override {
    return result_of("Present");
  }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8**) override {
    return result_of("GetDirect3D");
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8*) override {
    return result_of("GetDeviceCaps");
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override {
    return result_of("BeginScene");
  }
  HRESULT STDMETHODCALLTYPE EndScene() override {
    return result_of("EndScene");
  }
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override {
    return result_of("BeginStateBlock");
  }
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD*) override {
    return result_of("EndStateBlock");
  }
  HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override {
    return result_of("TestCooperativeLevel");
  }
  UINT STDMETHODCALLTYPE GetAvailableTextureMem() override {
    note("GetAvailableTextureMem");
    return 0;
  }
  HRESULT STDMETHODCALLTYPE ResourceManagerDiscardBytes(DWORD) override {
    return result_of("ResourceManagerDiscardBytes");
  }
  HRESULT STDMETHODCALLTYPE GetDisplayMode(D3DDISPLAYMODE*) override {
    return result_of("GetDisplayMode");
  }
  HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS*) override {
    return result_of("GetCreationParameters");
  }
  HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT, UINT, IDirect3DSurface8*) override {
    return result_of("SetCursorProperties");
  }
  void STDMETHODCALLTYPE SetCursorPosition(UINT, UINT, DWORD) override {
    note("SetCursorPosition");
  }
  WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL) override {
    note("ShowCursor");
    return FALSE;
  }
  HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS*, IDirect3DSwapChain8**) override {
    return result_of("CreateAdditionalSwapChain");
  }
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT, D3DBACKBUFFER_TYPE,
                                          IDirect3DSurface8** out) override {
    const HRESULT hr = result_of("GetBackBuffer");
    if (SUCCEEDED(hr) && back_buffer != nullptr && out != nullptr) {
      back_buffer->AddRef();
      *out = back_buffer;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetRasterStatus(D3DRASTER_STATUS*) override {
    return result_of("GetRasterStatus");
  }
  void STDMETHODCALLTYPE SetGammaRamp(DWORD, const D3DGAMMARAMP*) override {
    note("SetGammaRamp");
  }
  void STDMETHODCALLTYPE GetGammaRamp(D3DGAMMARAMP*) override {
    note("GetGammaRamp");
  }
  HRESULT STDMETHODCALLTYPE CreateTexture(UINT, UINT, UINT, DWORD, D3DFORMAT, D3DPOOL, IDirect3DTexture8**) override {
    return result_of("CreateTexture");
  }
  HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT, UINT, UINT, UINT, DWORD, D3DFORMAT, D3DPOOL, IDirect3DVolumeTexture8**) override {
    return result_of("CreateVolumeTexture");
  }
  HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT, UINT, DWORD, D3DFORMAT, D3DPOOL, IDirect3DCubeTexture8**) override {
    return result_of("CreateCubeTexture");
  }
  HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT, DWORD, DWORD, D3DPOOL, IDirect3DVertexBuffer8**) override {
    return result_of("CreateVertexBuffer");
  }
  HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT, DWORD, D3DFORMAT, D3DPOOL, IDirect3DIndexBuffer8**) override {
    return result_of("CreateIndexBuffer");
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT, UINT, D3DFORMAT, D3DMULTISAMPLE_TYPE, WINBOOL, IDirect3DSurface8**) override {
    return result_of("CreateRenderTarget");
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT, UINT, D3DFORMAT, D3DMULTISAMPLE_TYPE, IDirect3DSurface8**) override {
    return result_of("CreateDepthStencilSurface");
  }
  HRESULT STDMETHODCALLTYPE CreateImageSurface(UINT, UINT, D3DFORMAT, IDirect3DSurface8**) override {
    return result_of("CreateImageSurface");
  }
  HRESULT STDMETHODCALLTYPE CopyRects(IDirect3DSurface8*, const RECT*, UINT, IDirect3DSurface8*, const POINT*) override {
    return result_of("CopyRects");
  }
  HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture8*, IDirect3DBaseTexture8*) override {
    return result_of("UpdateTexture");
  }
  HRESULT STDMETHODCALLTYPE GetFrontBuffer(IDirect3DSurface8*) override {
    return result_of("GetFrontBuffer");
  }
  HRESULT STDMETHODCALLTYPE SetRenderTarget(IDirect3DSurface8*, IDirect3DSurface8*) override {
    return result_of("SetRenderTarget");
  }
  HRESULT STDMETHODCALLTYPE GetRenderTarget(IDirect3DSurface8**) override {
    return result_of("GetRenderTarget");
  }
  HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface8**) override {
    return result_of("GetDepthStencilSurface");
  }
  HRESULT STDMETHODCALLTYPE Clear(DWORD, const D3DRECT*, DWORD, D3DCOLOR, float, DWORD) override {
    return result_of("Clear");
  }
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE, const D3DMATRIX*) override {
    return result_of("SetTransform");
  }
  HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE, D3DMATRIX*) override {
    return result_of("GetTransform");
  }
  HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE, const D3DMATRIX*) override {
    return result_of("MultiplyTransform");
  }
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8*) override {
    return result_of("SetViewport");
  }
  HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT8*) override {
    return result_of("GetViewport");
  }
  HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL8*) override {
    return result_of("SetMaterial");
  }
  HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL8*) override {
    return result_of("GetMaterial");
  }
  HRESULT STDMETHODCALLTYPE SetLight(DWORD, const D3DLIGHT8*) override {
    return result_of("SetLight");
  }
  HRESULT STDMETHODCALLTYPE GetLight(DWORD, D3DLIGHT8*) override {
    return result_of("GetLight");
  }
  HRESULT STDMETHODCALLTYPE LightEnable(DWORD, WINBOOL) override {
    return result_of("LightEnable");
  }
  HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD, WINBOOL*) override {
    return result_of("GetLightEnable");
  }
  HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD, const float*) override {
    return result_of("SetClipPlane");
  }
  HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD, float*) override {
    return result_of("GetClipPlane");
  }
  HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE, DWORD) override {
    return result_of("SetRenderState");
  }
  HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE, DWORD*) override {
    return result_of("GetRenderState");
  }
  HRESULT STDMETHODCALLTYPE ApplyStateBlock(DWORD) override {
    return result_of("ApplyStateBlock");
  }
  HRESULT STDMETHODCALLTYPE CaptureStateBlock(DWORD) override {
    return result_of("CaptureStateBlock");
  }
  HRESULT STDMETHODCALLTYPE DeleteStateBlock(DWORD) override {
    return result_of("DeleteStateBlock");
  }
  HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE, DWORD*) override {
    return result_of("CreateStateBlock");
  }
  HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS8*) override {
    return result_of("SetClipStatus");
  }
  HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS8*) override {
    return result_of("GetClipStatus");
  }
  HRESULT STDMETHODCALLTYPE GetTexture(DWORD, IDirect3DBaseTexture8**) override {
    return result_of("GetTexture");
  }
  HRESULT STDMETHODCALLTYPE SetTexture(DWORD, IDirect3DBaseTexture8*) override {
    return result_of("SetTexture");
  }
  HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD, D3DTEXTURESTAGESTATETYPE, DWORD*) override {
    return result_of("GetTextureStageState");
  }
  HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD, D3DTEXTURESTAGESTATETYPE, DWORD) override {
    return result_of("SetTextureStageState");
  }
  HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD*) override {
    return result_of("ValidateDevice");
  }
  HRESULT STDMETHODCALLTYPE GetInfo(DWORD, void*, DWORD) override {
    return result_of("GetInfo");
  }
  HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT, const PALETTEENTRY*) override {
    return result_of("SetPaletteEntries");
  }
  HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT, PALETTEENTRY*) override {
    return result_of("GetPaletteEntries");
  }
  HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT) override {
    return result_of("SetCurrentTexturePalette");
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT*) override {
    return result_of("GetCurrentTexturePalette");
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE, UINT, UINT) override {
    return result_of("DrawPrimitive");
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE, UINT, UINT, UINT, UINT) override {
    return result_of("DrawIndexedPrimitive");
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE, UINT, const void*, UINT) override {
    return result_of("DrawPrimitiveUP");
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE, UINT, UINT, UINT, const void*, D3DFORMAT, const void*, UINT) override {
    return result_of("DrawIndexedPrimitiveUP");
  }
  HRESULT STDMETHODCALLTYPE ProcessVertices(UINT, UINT, UINT, IDirect3DVertexBuffer8*, DWORD) override {
    return result_of("ProcessVertices");
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD*, const DWORD*, DWORD* handle,
                                               DWORD) override {
    const HRESULT hr = result_of("CreateVertexShader");
    if (SUCCEEDED(hr) && handle != nullptr) *handle = ++last_shader_handle;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetVertexShader(DWORD) override {
    return result_of("SetVertexShader");
  }
  HRESULT STDMETHODCALLTYPE GetVertexShader(DWORD*) override {
    return result_of("GetVertexShader");
  }
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD) override {
    return result_of("DeleteVertexShader");
  }
  HRESULT STDMETHODCALLTYPE SetVertexShaderConstant(DWORD, const void*, DWORD) override {
    return result_of("SetVertexShaderConstant");
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderConstant(DWORD, void*, DWORD) override {
    return result_of("GetVertexShaderConstant");
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderDeclaration(DWORD, void*, DWORD*) override {
    return result_of("GetVertexShaderDeclaration");
  }
  HRESULT STDMETHODCALLTYPE GetVertexShaderFunction(DWORD, void*, DWORD*) override {
    return result_of("GetVertexShaderFunction");
  }
  HRESULT STDMETHODCALLTYPE SetStreamSource(UINT, IDirect3DVertexBuffer8*, UINT) override {
    return result_of("SetStreamSource");
  }
  HRESULT STDMETHODCALLTYPE GetStreamSource(UINT, IDirect3DVertexBuffer8**, UINT*) override {
    return result_of("GetStreamSource");
  }
  HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer8*, UINT) override {
    return result_of("SetIndices");
  }
  HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer8**, UINT*) override {
    return result_of("GetIndices");
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD*, DWORD* handle) override {
    const HRESULT hr = result_of("CreatePixelShader");
    if (SUCCEEDED(hr) && handle != nullptr) *handle = ++last_shader_handle;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SetPixelShader(DWORD) override {
    return result_of("SetPixelShader");
  }
  HRESULT STDMETHODCALLTYPE GetPixelShader(DWORD*) override {
    return result_of("GetPixelShader");
  }
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD) override {
    return result_of("DeletePixelShader");
  }
  HRESULT STDMETHODCALLTYPE SetPixelShaderConstant(DWORD, const void*, DWORD) override {
    return result_of("SetPixelShaderConstant");
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderConstant(DWORD, void*, DWORD) override {
    return result_of("GetPixelShaderConstant");
  }
  HRESULT STDMETHODCALLTYPE GetPixelShaderFunction(DWORD, void*, DWORD*) override {
    return result_of("GetPixelShaderFunction");
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT, const float*, const D3DRECTPATCH_INFO*) override {
    return result_of("DrawRectPatch");
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT, const float*, const D3DTRIPATCH_INFO*) override {
    return result_of("DrawTriPatch");
  }
  HRESULT STDMETHODCALLTYPE DeletePatch(UINT) override {
    return result_of("DeletePatch");
  }

  // The result a method answers with; S_OK unless set.
  std::map<std::string, HRESULT> results;
  std::function<void()> during_reset;
  // Shader creations hand out 1, 2, 3, ...
  DWORD last_shader_handle = 0;
  // Handed out by GetBackBuffer when set.
  IDirect3DSurface8* back_buffer = nullptr;
  ULONG references = 1;
  int over_releases = 0;

 private:
  void note(const char* name) { journal_.push_back(std::string("device:") + name); }
  HRESULT configured(const char* name) const {
    const auto found = results.find(name);
    return found == results.end() ? S_OK : found->second;
  }
  HRESULT result_of(const char* name) {
    note(name);
    return configured(name);
  }

  Journal& journal_;
};

}  // namespace vorla::testing
