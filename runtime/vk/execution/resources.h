#pragma once
// The back end's registry of the native objects it made for IR resources:
// resolution of an identity to its live object, publication, release and an
// incremental retirement of entries whose IR owners are gone. Runs on the IR
// consumer thread only; nothing here locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "runtime/vk/execution/native_resource.h"

namespace vorla::execution {

using SourceLifetimes = std::span<const std::shared_ptr<ResourceLease>>;

// Upload versions of a draw's two constant blocks.
struct ConstantVersions {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// What the effect executor may ask of the registry.
class EffectsResources {
 public:
  virtual ~EffectsResources() = default;
  virtual std::shared_ptr<vk::PrimitiveRenderer::Buffer> resident_buffer(const NativeResourceIdentity& identity) = 0;
  // Empty for the empty identity.
  virtual std::shared_ptr<vk::ImageResource> resolve_image_owner(const NativeResourceIdentity& identity) = 0;
  // Points `held` at the image resolve_image_owner would give, with one
  // look-up, and counts it only when `held` holds another: true then. Most
  // draws name the image their stage holds already.
  virtual bool refresh_image_owner(const NativeResourceIdentity& identity, std::shared_ptr<vk::ImageResource>& held) = 0;
  virtual std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> linked_program(
      const NativeResourceIdentity& identity) = 0;
  virtual std::shared_ptr<vk::PrimitiveRenderer::ShaderInput23> input_layout(const NativeResourceIdentity& identity) = 0;
  // Empty for the empty identity.
  virtual NativeStorageLease resident_storage_lease(const NativeResourceIdentity& identity) = 0;
  virtual NativeResourceIdentity publish_image(const std::shared_ptr<vk::ImageResource>& image) = 0;
  virtual ConstantVersions lookup_pair(std::uint64_t owner_key, std::uint64_t block_a, std::uint64_t block_b) = 0;
};

class Resources final : public EffectsResources {
 public:
  static constexpr std::size_t kEntryCap = 65536;
  static constexpr std::size_t kRetireBeforePublication = 8;

  explicit Resources(vk::PrimitiveRenderer& renderer) : renderer_(&renderer) {}
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  std::shared_ptr<vk::PrimitiveRenderer::Buffer> resident_buffer(const NativeResourceIdentity& identity) override;
  std::shared_ptr<vk::ImageResource> resolve_image_owner(const NativeResourceIdentity& identity) override;
  bool refresh_image_owner(const NativeResourceIdentity& identity, std::shared_ptr<vk::ImageResource>& held) override;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> linked_program(
      const NativeResourceIdentity& identity) override;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderInput23> input_layout(const NativeResourceIdentity& identity) override;
  NativeStorageLease resident_storage_lease(const NativeResourceIdentity& identity) override;
  NativeResourceIdentity publish_image(const std::shared_ptr<vk::ImageResource>& image) override;
  ConstantVersions lookup_pair(std::uint64_t owner_key, std::uint64_t block_a, std::uint64_t block_b) override;

  // The live record of `identity`; a superseded revision only when allowed.
  // The record stays the registry's.
  NativeResourceRecord& resolve_native_resource(const NativeResourceIdentity& identity, bool allow_superseded);
  void publish_native_resource(NativeResourceRecord&& record);
  // One bounded step of the round-robin sweep over the registry.
  void retire_native_resources(std::size_t limit);
  // An absent key is not an error; the domain is not looked at.
  void release_native_resource(const NativeResourceIdentity& identity);
  // Fixes the session domain on the first call; later calls must match it.
  void check_resource_session(std::uint64_t domain);
  NativeResourceIdentity publish_program_companion(
      const NativeResourceIdentity& creator, SourceLifetimes lifetimes,
      std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> program);
  // Some entry holds `image` as its own and is still wanted by the IR.
  bool holds_live_image(const vk::ImageResource* image) const;
  void clear_resource_registry();

  std::size_t entry_count() const { return registry_.size(); }
  // Changes whenever an entry is published, erased or handed out to be
  // superseded; while it stays, every identity resolves as it did.
  std::uint64_t revision() const { return revision_; }
  std::uint64_t session_domain() const { return session_domain_; }

 private:
  struct Key {
    std::uint64_t identity = 0;
    std::uint64_t incarnation = 0;
    std::uint64_t revision = 0;
    std::uint8_t kind = 0;
    auto operator<=>(const Key&) const = default;
  };
  using Registry = std::map<Key, NativeResourceRecord>;

  static Key key_of(const NativeResourceIdentity& identity);
  bool valid_identity(const NativeResourceIdentity& identity) const;
  struct RecentEntry;
  // The map's entry of `key`, or its end; the lookups go through here.
  Registry::iterator find_entry(const Key& key);
  RecentEntry& recent_slot(const Key& key);
  void erase_entry(Registry::iterator entry);
  NativeResourceIdentity next_published_identity(std::uint8_t kind);

  vk::PrimitiveRenderer* renderer_;
  std::uint64_t constant_owner_ = 0;
  std::uint64_t constant_keys_[2] = {};
  std::uint64_t constant_versions_[2] = {};
  std::uint64_t session_domain_ = 0;
  std::uint64_t publication_counter_ = 1;
  Registry registry_;
  Registry::iterator cursor_ = registry_.end();
  // The entries last found, in front of the map: every draw resolves its
  // targets, textures and streams again. An entry leaves the map only
  // through erase_entry and clear_resource_registry, which forget it here.
  struct RecentEntry {
    Key key;
    Registry::iterator entry;
    bool valid = false;
  };
  std::array<RecentEntry, 64> recent_{};
  std::uint64_t revision_ = 0;

  friend struct ResourcesTestAccess;
};

// The IR's semantic description of a native image; throws
// std::invalid_argument for a format the IR has no code for.
ir::ImageDescription image_semantic_format(const vk::ImageResource* image);

// The first of `lifetimes` that keeps exactly `identity` (domain included).
std::shared_ptr<ResourceLease> find_native_entry_by_key(const NativeResourceIdentity& identity,
                                                        SourceLifetimes lifetimes);

}  // namespace vorla::execution
