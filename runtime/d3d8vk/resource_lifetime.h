#pragma once
// The base of every resource the Vulkan device hands to the game: identity,
// the registry of live resources, and the two reference counts. The game's
// references (public) keep the owner alive: the containing texture for a
// texture's level surface, the device for everything else. References the
// system holds (a texture's table of its surfaces, a bound stage, a state
// block) are internal and never touch the owner. The object lives while the
// two counts together are above zero.

#include <windows.h>

#include <d3d8.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/interfaces/interface_ids.h"
#include "runtime/interfaces/interfaces.h"

namespace vorla {

template <typename Device>
class ResourceLifetimeT;

inline constexpr std::size_t kRegistryBucketCount = 4096;

// The interface a resource hands the program, and so the kind of pointer the
// program hands back for it.
enum class InterfaceKind : uint8_t { None, Texture, Surface, VertexBuffer, IndexBuffer };

// One resource's place in a chain of the registry's buckets: the next entry
// of the chain and the pointer that points at this one.
template <typename Device>
struct BucketLink {
  ResourceLifetimeT<Device>* next = nullptr;
  ResourceLifetimeT<Device>** link = nullptr;
};

// The live resources of one device, newest first, and two indexes: by
// identity, and by the address of the interface the program holds. The
// second is how a pointer the program hands back is recognised: by its value
// alone, never by reading through it, so that neither a foreign pointer nor
// one of ours whose first word the program overwrote is ever dereferenced.
// Owned by the bridge; the resources link and unlink themselves.
template <typename Device>
struct ResourceRegistryT {
  ResourceRegistryT() = default;
  ResourceRegistryT(const ResourceRegistryT&) = delete;
  ResourceRegistryT& operator=(const ResourceRegistryT&) = delete;
  // Resources still alive (a leak the owner reports) forget the registry, so
  // that their own destruction later writes into nothing that is gone.
  ~ResourceRegistryT() {
    for (ResourceLifetimeT<Device>* r = newest; r != nullptr;) {
      ResourceLifetimeT<Device>* older = r->older_;
      r->registry_ = nullptr;
      r->newer_ = r->older_ = nullptr;
      r->by_id_ = {};
      r->by_address_ = {};
      r = older;
    }
  }

  ResourceLifetimeT<Device>* newest = nullptr;
  ResourceLifetimeT<Device>* buckets[kRegistryBucketCount] = {};
  ResourceLifetimeT<Device>* address_buckets[kRegistryBucketCount] = {};

  // The live resource with this identity, or none.
  ResourceLifetimeT<Device>* find(uint64_t id) const {
    for (ResourceLifetimeT<Device>* r = buckets[id % kRegistryBucketCount]; r != nullptr; r = r->by_id_.next) {
      if (r->id_ == id) return r;
    }
    return nullptr;
  }

  // The live resource that handed out `address` as an interface of `kind`,
  // or none. Only the pointer's value is compared.
  ResourceLifetimeT<Device>* find_interface(const void* address, InterfaceKind kind) const {
    if (address == nullptr) return nullptr;
    for (ResourceLifetimeT<Device>* r = address_buckets[address_bucket(address)]; r != nullptr;
         r = r->by_address_.next) {
      if (r->interface_ == address && r->interface_kind_ == kind) return r;
    }
    return nullptr;
  }

  // Allocations are at least 16-byte aligned: the bits below say nothing.
  static std::size_t address_bucket(const void* address) {
    return (reinterpret_cast<std::uintptr_t>(address) >> 4) % kRegistryBucketCount;
  }
};

// The next identity: process-wide, first 1, never reused.
uint64_t next_resource_identity();

// What QueryInterface accepts: an identifier and the interface it gives.
struct InterfaceEntry {
  const GUID* iid;
  IUnknown* pointer;
};

template <typename Device>
class ResourceLifetimeT {
 public:
  // Takes one reference to `owner` (the device when none is given) and
  // links the resource into `registry` when there is one.
  ResourceLifetimeT(Device* device, IUnknown* owner, ResourceRegistryT<Device>* registry,
                    bool default_pool)
      : device_(device),
        id_(next_resource_identity()),
        owner_(owner != nullptr ? owner : device),
        registry_(registry),
        default_pool_(default_pool) {
    owner_->AddRef();
    if (registry_ == nullptr) return;
    older_ = registry_->newest;
    if (older_ != nullptr) older_->newer_ = this;
    registry_->newest = this;
    link_into(&ResourceLifetimeT::by_id_, registry_->buckets[id_ % kRegistryBucketCount]);
  }
  ResourceLifetimeT(const ResourceLifetimeT&) = delete;
  ResourceLifetimeT& operator=(const ResourceLifetimeT&) = delete;

  // Destroys the whole resource that contains this base.
  virtual ~ResourceLifetimeT() {
    if (registry_ != nullptr) {
      if (newer_ != nullptr) newer_->older_ = older_;
      else registry_->newest = older_;
      if (older_ != nullptr) older_->newer_ = newer_;
      unlink_from(&ResourceLifetimeT::by_id_);
      if (interface_ != nullptr) unlink_from(&ResourceLifetimeT::by_address_);
    }
    // Destroyed with game references outstanding (a device tearing down):
    // the owner's reference goes with it.
    if (public_refs_.load() != 0) owner_->Release();
  }

  Device* device() const { return device_; }
  uint64_t id() const { return id_; }
  bool default_pool() const { return default_pool_; }
  const ResourceLifetimeT* older() const { return older_; }
  ResourceLifetimeT* older() { return older_; }
  int32_t public_refs() const { return public_refs_.load(); }
  int32_t internal_refs() const { return internal_refs_.load(); }

  // AddRef: both counts summed.
  ULONG add_public_ref() {
    if (public_refs_.fetch_add(1) == 0) owner_->AddRef();
    return static_cast<ULONG>(public_refs_.load() + internal_refs_.load());
  }

  // Release: the owner is released exactly once when the game's last
  // reference goes, after the object when nothing else holds it.
  ULONG release_public_ref() {
    const int32_t public_left = public_refs_.fetch_sub(1) - 1;
    const ULONG result = static_cast<ULONG>(internal_refs_.load() + public_left);
    if (public_left == 0) {
      IUnknown* owner = owner_;  // the object may be gone below
      if (result == 0) delete this;
      owner->Release();
    }
    return result;
  }

  // The interface the program is handed, once the object that owns it is
  // built far enough to name it; a resource publishes one interface.
  void publish_interface(const void* address, InterfaceKind kind) {
    interface_ = address;
    interface_kind_ = kind;
    if (registry_ != nullptr) {
      link_into(&ResourceLifetimeT::by_address_,
                registry_->address_buckets[ResourceRegistryT<Device>::address_bucket(address)]);
    }
  }
  const void* interface_address() const { return interface_; }
  InterfaceKind interface_kind() const { return interface_kind_; }

  void add_internal_ref() { internal_refs_.fetch_add(1); }
  void release_internal_ref() {
    if (internal_refs_.fetch_sub(1) == 1 && public_refs_.load() == 0) delete this;
  }

  // QueryInterface over a class's table of accepted identifiers.
  template <std::size_t N>
  HRESULT query_interface(REFIID iid, void** out, const InterfaceEntry (&accepted)[N]) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (const InterfaceEntry& entry : accepted) {
      if (IsEqualGUID(iid, *entry.iid)) {
        add_public_ref();
        *out = entry.pointer;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

  // The device the program holds: the device's own answer for its interface.
  HRESULT get_device(IDirect3DDevice8** out) const {
    if (out == nullptr) return D3DERR_INVALIDCALL;
    void* answer = nullptr;
    if (FAILED(device_->QueryInterface(native::kIidDirect3DDevice8, &answer))) {
      *out = nullptr;
      return D3DERR_INVALIDCALL;
    }
    *out = static_cast<IDirect3DDevice8*>(answer);
    return S_OK;
  }

 private:
  friend struct ResourceRegistryT<Device>;
  using Chain = BucketLink<Device> ResourceLifetimeT::*;

  // At the front of the chain that starts at `head`.
  void link_into(Chain chain, ResourceLifetimeT*& head) {
    BucketLink<Device>& own = this->*chain;
    own.link = &head;
    own.next = head;
    if (own.next != nullptr) (own.next->*chain).link = &own.next;
    head = this;
  }
  void unlink_from(Chain chain) {
    BucketLink<Device>& own = this->*chain;
    *own.link = own.next;
    if (own.next != nullptr) (own.next->*chain).link = own.link;
  }

  Device* device_;
  uint64_t id_;
  IUnknown* owner_;
  ResourceRegistryT<Device>* registry_;
  bool default_pool_;
  ResourceLifetimeT* newer_ = nullptr;
  ResourceLifetimeT* older_ = nullptr;
  BucketLink<Device> by_id_;
  std::atomic<int32_t> public_refs_{1};
  std::atomic<int32_t> internal_refs_{0};
  const void* interface_ = nullptr;
  InterfaceKind interface_kind_ = InterfaceKind::None;
  BucketLink<Device> by_address_;
};

using ResourceLifetime = ResourceLifetimeT<Device8>;
using ResourceRegistry = ResourceRegistryT<Device8>;

// The slot bodies every resource class shares. `kind` names the class in
// the refusal line: "texture", "surface" or "buffer".
HRESULT refuse_private_data(const char* kind, uint64_t id);
inline HRESULT private_data_not_found() { return D3DERR_NOTFOUND; }

}  // namespace vorla
