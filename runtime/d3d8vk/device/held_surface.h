#pragma once
// A surface the device keeps (back buffers, current targets): held through an
// internal reference, so that it never keeps the device itself alive. A
// texture's level is held with its texture: the level reads and writes the
// texture's records, so the texture must outlive the hold even when the
// program has released both.

#include <d3d8.h>

#include <utility>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/resources/surface_access.h"

namespace vorla::vk {

class HeldSurface {
 public:
  HeldSurface() = default;
  HeldSurface(const HeldSurface&) = delete;
  HeldSurface& operator=(const HeldSurface&) = delete;
  ~HeldSurface() { reset(); }

  // Takes over the game reference `created` came with.
  bool adopt(irbridge::Bridge& bridge, const Device8* device, IDirect3DSurface8* created) {
    SurfaceAccess* access = find_surface(bridge.registry(), device, created);
    if (access == nullptr) {
      created->Release();
      return false;
    }
    reset();
    retain(access);
    created->Release();
    access_ = access;
    return true;
  }
  void reset() {
    if (access_ != nullptr) drop(std::exchange(access_, nullptr));
  }
  // An internal reference to a surface the game named.
  void hold(SurfaceAccess* access) {
    if (access != nullptr) retain(access);
    reset();
    access_ = access;
  }
  void swap(HeldSurface& other) { std::swap(access_, other.access_); }
  // A second internal reference to what `other` holds.
  void share(const HeldSurface& other) {
    reset();
    access_ = other.access_;
    if (access_ != nullptr) retain(access_);
  }
  explicit operator bool() const { return access_ != nullptr; }
  SurfaceAccess* get() const { return access_; }
  // The game's own reference.
  IDirect3DSurface8* hand_out() const {
    access_->lifetime()->add_public_ref();
    return platform_interface(access_->surface());
  }

 private:
  static void retain(SurfaceAccess* access) {
    access->lifetime()->add_internal_ref();
    if (ResourceLifetime* container = access->container_lifetime()) container->add_internal_ref();
  }
  // The level goes first: the texture's destruction releases its levels, and
  // a level's own destruction still tells its texture.
  static void drop(SurfaceAccess* access) {
    ResourceLifetime* container = access->container_lifetime();
    access->lifetime()->release_internal_ref();
    if (container != nullptr) container->release_internal_ref();
  }

  SurfaceAccess* access_ = nullptr;
};

}  // namespace vorla::vk
