#pragma once
// The slots every resource class answers alike: reference counting, the
// device and private data. `Kind` names the class in the private-data
// refusal ("texture", "surface" or "buffer"). Each object publishes the
// interface it hands the program in the device's registry, where the
// device's slots recognise it by address.

#include <type_traits>
#include <utility>

#include "runtime/d3d8vk/resource_lifetime.h"
#include "runtime/interfaces/resource8.h"

namespace vorla::vk {

inline constexpr char kTextureKind[] = "texture";
inline constexpr char kSurfaceKind[] = "surface";
inline constexpr char kBufferKind[] = "buffer";

template <typename Interface>
constexpr InterfaceKind interface_kind_of() {
  if constexpr (std::is_same_v<Interface, Texture8>) return InterfaceKind::Texture;
  else if constexpr (std::is_same_v<Interface, Surface8>) return InterfaceKind::Surface;
  else if constexpr (std::is_same_v<Interface, VertexBuffer8>) return InterfaceKind::VertexBuffer;
  else return InterfaceKind::IndexBuffer;
}

template <typename Interface, const char* Kind, typename Base = ResourceLifetime>
class ResourceObject : public Interface, public Base {
 public:
  template <typename... Arguments>
  explicit ResourceObject(Arguments&&... arguments) : Base(std::forward<Arguments>(arguments)...) {
    this->publish_interface(static_cast<Interface*>(this), interface_kind_of<Interface>());
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return this->add_public_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->release_public_ref(); }
  HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice8** out) override {
    return this->get_device(out);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override {
    return refuse_private_data(Kind, this->id());
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override {
    return private_data_not_found();
  }
  HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { return private_data_not_found(); }
};

}  // namespace vorla::vk
