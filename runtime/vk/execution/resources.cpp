/*
 * Keeps a registry of native records under identity, generation, version and kind, and answers
 * lookups from it through a small cache of recent entries. Records enter through
 * publish_native_resource and are read through resolve_native_resource, on which the typed
 * accessors build; these throw when the record lacks the object asked for. Entries leave by
 * explicit release, by a full clear, or by a rotating sweep that drops those whose owner is gone.
 * A session must be set with check_resource_session first, since until then no identity is valid.
 * revision_ moves whenever the set of entries does.
 */
#include "runtime/vk/execution/resources.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/ir/stream/resource_lease.h"

namespace vorla::execution {
namespace {

// Keeps the publication counter below 2^63, so that its complement, which serves as the identity,
// stays in the upper half of the 64-bit range.
constexpr std::uint64_t kPublicationLimit = std::uint64_t{1} << 63;

// An empty reference counts as having no users.
template <typename T>
bool has_users(const std::weak_ptr<T>& reference) {
  return !reference.expired();
}

bool same_identity(const NativeResourceIdentity& a, const NativeResourceIdentity& b) {
  return a.session == b.session && a.identity == b.identity && a.generation == b.generation &&
         a.version == b.version && a.kind == b.kind;
}

struct SemanticFormat {
  VkFormat format;
  bool alpha_one;  // only told apart for BGRA
  ir::ImageFormat code;
};

constexpr SemanticFormat kSemanticFormats[] = {
    {VK_FORMAT_B8G8R8A8_UNORM, false, ir::ImageFormat::A8R8G8B8},
    {VK_FORMAT_B8G8R8A8_UNORM, true, ir::ImageFormat::X8R8G8B8},
    {VK_FORMAT_R8G8_SNORM, false, ir::ImageFormat::V8U8},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false, ir::ImageFormat::Dxt1},
    {VK_FORMAT_BC2_UNORM_BLOCK, false, ir::ImageFormat::Dxt3},
    {VK_FORMAT_BC3_UNORM_BLOCK, false, ir::ImageFormat::Dxt5},
    {VK_FORMAT_D16_UNORM, false, ir::ImageFormat::D16},
    {VK_FORMAT_D24_UNORM_S8_UINT, false, ir::ImageFormat::D24S8},
    {VK_FORMAT_D32_SFLOAT, false, ir::ImageFormat::D32},
};
static_assert(std::size(kSemanticFormats) == ir::kImageFormatCount);

struct SemanticUsage {
  std::uint32_t vulkan;
  std::uint8_t bit;
};

constexpr SemanticUsage kSemanticUsages[] = {
    {VK_IMAGE_USAGE_SAMPLED_BIT, kSemanticUsageSampled},
    {VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, kSemanticUsageColorAttachment},
    {VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, kSemanticUsageDepthAttachment},
    {VK_IMAGE_USAGE_TRANSFER_SRC_BIT, kSemanticUsageTransferSource},
    {VK_IMAGE_USAGE_TRANSFER_DST_BIT, kSemanticUsageTransferDestination},
};

}  // namespace

ir::ImageDescription image_semantic_format(const vk::ImageResource* image) {
  ir::ImageDescription semantic = default_semantic_image();
  if (image == nullptr) return semantic;
  const vk::ImageDescription& native = image->description;
  const SemanticFormat* match = nullptr;
  for (const SemanticFormat& entry : kSemanticFormats) {
    const bool alpha_matters = entry.format == VK_FORMAT_B8G8R8A8_UNORM;
    if (entry.format == native.format && (!alpha_matters || entry.alpha_one == (native.alpha_one != 0))) {
      match = &entry;
      break;
    }
  }
  if (match == nullptr) throw std::invalid_argument("Native image has no declared semantic format");
  semantic.width = native.width;
  semantic.height = native.height;
  semantic.mip_levels = image->mip_levels;
  semantic.sample_count = native.samples;
  semantic.image_type = native.cube != 0 ? ir::kImageTypeCube : ir::kImageTypePlain;
  semantic.format = match->code;
  // Clears the default usage so that the result reports what the image was made with. Sampled plus
  // transfer destination gives 0x01 | 0x10 = 0x11, and Vulkan flags without a row are dropped.
  semantic.usage = 0;
  for (const SemanticUsage& usage : kSemanticUsages) {
    if ((native.usage & usage.vulkan) != 0) semantic.usage |= usage.bit;
  }
  return semantic;
}

// Scans the leases in order, skipping null ones, and wants all five identity fields to agree, so a
// lease on another version does not match. An empty pointer means none was found.
std::shared_ptr<ResourceLease> find_native_entry_by_key(const NativeResourceIdentity& identity,
                                                        SourceLifetimes lifetimes) {
  for (const std::shared_ptr<ResourceLease>& lease : lifetimes) {
    if (lease && same_identity(lease->resource(), identity)) return lease;
  }
  return {};
}

// The session is left out because resolve_native_resource and publish_native_resource check it
// through valid_identity, and the registry serves one session.
Resources::Key Resources::key_of(const NativeResourceIdentity& identity) {
  return {identity.identity, identity.generation, identity.version, static_cast<std::uint8_t>(identity.kind)};
}

bool Resources::valid_identity(const NativeResourceIdentity& identity) const {
  return identity.session != 0 && identity.identity != 0 && identity.generation != 0 && identity.version != 0 &&
         static_cast<std::uint8_t>(identity.kind) <= ir::kLargestResourceKind && identity.session == session_domain_;
}

// Different keys can share a slot, so users of a slot compare the key or the entry before relying
// on it. The slot is taken from the upper half of the product, where the multiplication mixes
// better than in the low bits.
Resources::RecentEntry& Resources::recent_slot(const Key& key) {
  const std::uint64_t mix = (key.identity ^ (key.incarnation << 7) ^ (key.revision << 13) ^ key.kind) *
                            std::uint64_t{0x9E3779B97F4A7C15};
  return recent_[(mix >> 32) % recent_.size()];
}

// Misses are not cached, so a key published later is found at once. The cached iterators stay
// usable because erase_entry and clear_resource_registry invalidate them first.
Resources::Registry::iterator Resources::find_entry(const Key& key) {
  RecentEntry& recent = recent_slot(key);
  if (recent.valid && recent.key == key) return recent.entry;
  const auto entry = registry_.find(key);
  if (entry != registry_.end()) recent = {key, entry, true};
  return entry;
}

// The reference points into the registry. A caller must not keep it across anything that may erase
// the entry, which includes a later publication, since publishing sweeps first.
NativeResourceRecord& Resources::resolve_native_resource(const NativeResourceIdentity& identity,
                                                         bool allow_superseded) {
  if (!valid_identity(identity)) throw std::invalid_argument("Invalid native resource domain");
  // Only a caller about to mark a revision superseded asks for one that may
  // already be: the answers of the registry change with it.
  if (allow_superseded) ++revision_;
  const auto entry = find_entry(key_of(identity));
  if (entry == registry_.end() || (!entry->second.current && !allow_superseded)) {
    throw std::invalid_argument("Retired native resource incarnation or revision");
  }
  return entry->second;
}

void Resources::publish_native_resource(NativeResourceRecord&& record) {
  if (!valid_identity(record.identity())) throw std::invalid_argument("Invalid native resource creation identity");
  retire_native_resources(kRetireBeforePublication);
  // The bounded sweep above may not have reached the dead entries, so a full one follows at the
  // cap. Publication fails with bad_alloc when even that makes no room.
  if (registry_.size() >= kEntryCap) {
    retire_native_resources(registry_.size());
    if (registry_.size() >= kEntryCap) throw std::bad_alloc();
  }
  const bool wanted = record.retained || has_users(record.source);
  if (!wanted) throw std::invalid_argument("Native resource has no retained source incarnation");
  // An empty record goes in first and is filled only when the key was new, so a duplicate leaves
  // both the published record and the caller's untouched.
  const auto [entry, inserted] = registry_.try_emplace(key_of(record.identity()));
  if (!inserted) throw std::invalid_argument("Native resource identity was already published");
  entry->second = std::move(record);
  ++revision_;
}

void Resources::erase_entry(Registry::iterator entry) {
  ++revision_;
  // Only the slot of its own key can hold the entry.
  RecentEntry& recent = recent_slot(entry->first);
  if (recent.valid && recent.entry == entry) recent.valid = false;
  // Stepped on before the erase, which would leave a cursor on this entry dangling.
  if (cursor_ == entry) ++cursor_;
  registry_.erase(entry);
  if (registry_.empty()) cursor_ = registry_.end();
}

// Visits at most `limit` entries and resumes where the last call stopped, so repeated small sweeps
// reach the whole registry. With five live entries and a limit of 2, three calls visit 1 and 2, 3
// and 4, then 5 and 1.
void Resources::retire_native_resources(std::size_t limit) {
  if (registry_.empty()) return;
  const std::size_t steps = std::min(limit, registry_.size());
  for (std::size_t step = 0; step < steps && !registry_.empty(); ++step) {
    if (cursor_ == registry_.end()) cursor_ = registry_.begin();
    const auto entry = cursor_++;
    const NativeResourceRecord& record = entry->second;
    const bool alive = record.retained ? has_users(record.image_owner) : has_users(record.source);
    if (!alive) erase_entry(entry);
  }
}

void Resources::release_native_resource(const NativeResourceIdentity& identity) {
  const auto entry = find_entry(key_of(identity));
  if (entry != registry_.end()) erase_entry(entry);
}

void Resources::check_resource_session(std::uint64_t domain) {
  if (domain == 0 || (session_domain_ != 0 && session_domain_ != domain)) {
    throw std::invalid_argument("Native resource session mismatch");
  }
  session_domain_ = domain;
}

std::shared_ptr<vk::PrimitiveRenderer::Buffer> Resources::resident_buffer(const NativeResourceIdentity& identity) {
  const NativeResourceRecord& record = resolve_native_resource(identity, false);
  if (!record.storage || !record.storage->buffer) {
    throw std::invalid_argument("Resource is not a resident native buffer");
  }
  return record.storage->buffer;
}

namespace {

// Prefers the owned image and otherwise locks the watched one. The strong pointer returned keeps
// the image alive for the caller even if its last other owner lets go.
std::shared_ptr<vk::ImageResource> record_image_owner(const NativeResourceRecord& record) {
  std::shared_ptr<vk::ImageResource> image = record.image ? record.image : record.image_owner.lock();
  if (!image) throw std::invalid_argument("Native image owner has retired");
  return image;
}

}  // namespace

std::shared_ptr<vk::ImageResource> Resources::resolve_image_owner(const NativeResourceIdentity& identity) {
  if (ir::is_empty(identity)) return {};
  return record_image_owner(resolve_native_resource(identity, false));
}

// Returns true when `held` was changed, so that a caller can tell whether anything made from the
// image is out of date. A throw leaves `held` as it was.
bool Resources::refresh_image_owner(const NativeResourceIdentity& identity, std::shared_ptr<vk::ImageResource>& held) {
  if (ir::is_empty(identity)) {
    if (!held) return false;
    held.reset();
    return true;
  }
  const NativeResourceRecord& record = resolve_native_resource(identity, false);
  // An image the back end published itself is watched, not owned: rare
  // enough to lock each time.
  if (record.image && record.image == held) return false;
  std::shared_ptr<vk::ImageResource> image = record_image_owner(record);
  if (image == held) return false;
  held = std::move(image);
  return true;
}

std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> Resources::linked_program(
    const NativeResourceIdentity& identity) {
  const NativeResourceRecord& record = resolve_native_resource(identity, false);
  if (!record.linked_program) throw std::invalid_argument("Resource is not a linked native program");
  return record.linked_program;
}

std::shared_ptr<vk::PrimitiveRenderer::ShaderInput23> Resources::input_layout(const NativeResourceIdentity& identity) {
  const NativeResourceRecord& record = resolve_native_resource(identity, false);
  if (!record.input) throw std::invalid_argument("Resource is not a native input layout");
  return record.input;
}

NativeStorageLease Resources::resident_storage_lease(const NativeResourceIdentity& identity) {
  if (ir::is_empty(identity)) return {};
  const NativeResourceRecord& record = resolve_native_resource(identity, false);
  if (!record.storage) throw std::invalid_argument("Resource has no resident native storage lease");
  return NativeStorageLease(record.storage);
}

// Counter values 0 and 1 give the identities 2^64 - 1 and 2^64 - 2. The counter moves on even if
// the publication that follows throws, so no number is handed out twice.
NativeResourceIdentity Resources::next_published_identity(std::uint8_t kind) {
  NativeResourceIdentity identity;
  identity.session = session_domain_;
  // Counted down from the top of the range, so these never meet the IR's own.
  identity.identity = ~publication_counter_;
  identity.generation = 1;
  identity.version = 1;
  identity.kind = static_cast<ir::ResourceKind>(kind);
  ++publication_counter_;
  return identity;
}

NativeResourceIdentity Resources::publish_image(const std::shared_ptr<vk::ImageResource>& image) {
  if (!image) return {};
  // An image already held or watched by a current record is reused under that identity, so
  // publishing it twice adds no second entry.
  for (const auto& [key, record] : registry_) {
    if (!record.current) continue;
    const bool holds = record.image ? record.image == image : record.image_owner.lock() == image;
    if (holds) return record.identity();
  }
  if (publication_counter_ >= kPublicationLimit) {
    throw std::overflow_error("Native image publication identity exhausted");
  }
  NativeResourceRecord record;
  record.description.image = image_semantic_format(image.get());
  const NativeResourceIdentity identity = next_published_identity(kPublishedImageKind);
  record.description.resource = identity;
  record.description.byte_extent = image->allocation_bytes;
  // With only a weak reference the registry does not keep the image alive; once its owners are
  // gone, a sweep may drop the entry.
  record.retained = true;
  record.image_owner = image;
  publish_native_resource(std::move(record));
  return identity;
}

NativeResourceIdentity Resources::publish_program_companion(
    const NativeResourceIdentity& creator, SourceLifetimes lifetimes,
    std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> program) {
  if (!program || publication_counter_ >= kPublicationLimit) {
    throw std::invalid_argument("Invalid program companion publication");
  }
  NativeResourceRecord record;
  const NativeResourceIdentity identity = next_published_identity(kProgramCompanionKind);
  record.description.resource = identity;
  record.source = find_native_entry_by_key(creator, lifetimes);
  record.linked_program = std::move(program);
  publish_native_resource(std::move(record));
  return identity;
}

// Gives each of the two blocks a version that is renewed only when its key or the owner changes.
// With one owner, keys (5, 0) give (v, 0) with v fresh; a following (5, 9) gives (v, w), where
// only w is new.
ConstantVersions Resources::lookup_pair(std::uint64_t owner_key, std::uint64_t block_a, std::uint64_t block_b) {
  if (owner_key != constant_owner_) {
    constant_owner_ = owner_key;
    constant_keys_[0] = constant_keys_[1] = 0;
    constant_versions_[0] = constant_versions_[1] = 0;
  }
  const std::uint64_t blocks[2] = {block_a, block_b};
  std::uint64_t versions[2] = {};
  for (int i = 0; i < 2; ++i) {
    // Key 0 stands for no block: it reports version 0 and leaves the remembered key alone, so the
    // same block coming back later under the same owner keeps its version.
    if (blocks[i] == 0) continue;
    if (blocks[i] != constant_keys_[i]) {
      constant_keys_[i] = blocks[i];
      constant_versions_[i] = renderer_->next_shader_constant_version();
    }
    versions[i] = constant_versions_[i];
  }
  return {versions[0], versions[1]};
}

// Images that a record merely watches through image_owner do not count, and neither does an owned
// one whose source has expired.
bool Resources::holds_live_image(const vk::ImageResource* image) const {
  if (image == nullptr) return false;
  for (const auto& [key, record] : registry_) {
    if (record.image.get() == image && has_users(record.source)) return true;
  }
  return false;
}

void Resources::clear_resource_registry() {
  ++revision_;
  // The recent slots and the cursor hold iterators into the registry, so both must be reset along
  // with it.
  recent_ = {};
  registry_.clear();
  cursor_ = registry_.end();
}

}  // namespace vorla::execution
