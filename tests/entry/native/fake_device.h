#pragma once
// An IDirect3DDevice8 that writes every call into a journal shared with a
// fake observer, so that tests can read the order of both, and that fails
// or calls back on demand.

#include <windows.h>

#include <d3d8.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/interfaces/forwarding.h"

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

// Stands where the system device would: it has no inner device, so every
// slot it does not override is journaled by name and answers its configured
// result (S_OK unless set; 0 or nothing for slots without an HRESULT).
class FakeDevice final : public ForwardingDevice8<FakeDevice, IDirect3DDevice8> {
 public:
  explicit FakeDevice(Journal& journal) : ForwardingDevice8(nullptr), journal_(journal) {}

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
  HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT, D3DBACKBUFFER_TYPE,
                                          IDirect3DSurface8** out) override {
    const HRESULT hr = result_of("GetBackBuffer");
    if (SUCCEEDED(hr) && back_buffer != nullptr && out != nullptr) {
      back_buffer->AddRef();
      *out = back_buffer;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD*, const DWORD*, DWORD* handle,
                                               DWORD) override {
    const HRESULT hr = result_of("CreateVertexShader");
    if (SUCCEEDED(hr) && handle != nullptr) *handle = ++last_shader_handle;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD*, DWORD* handle) override {
    const HRESULT hr = result_of("CreatePixelShader");
    if (SUCCEEDED(hr) && handle != nullptr) *handle = ++last_shader_handle;
    return hr;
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
  friend ForwardingDevice8;

  template <typename Call>
  auto forward(Device8Slot slot, Call&&) {
    using Result = std::invoke_result_t<Call>;
    if constexpr (std::is_same_v<Result, HRESULT>) {
      return result_of(slot_name(slot));
    } else {
      note(slot_name(slot));
      return Result();
    }
  }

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
