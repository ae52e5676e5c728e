#pragma once
// A thin IDirect3DDevice8 over a real device that can report itself lost,
// hand out vertex buffers whose Lock fails, and answer a surface of another
// size as back buffer 0: faults and changes the real device cannot be made
// to show on demand. Everything else goes to the real device unchanged.

#include <d3d8.h>
#include <windows.h>

#include "runtime/interfaces/forwarding.h"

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

class ThinDevice final : public ForwardingDevice8<ThinDevice, IDirect3DDevice8> {
 public:
  // Holds one reference to `inner` for its lifetime.
  explicit ThinDevice(IDirect3DDevice8* inner) : ForwardingDevice8(inner) { inner_->AddRef(); }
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
};

}  // namespace vorla::testing
