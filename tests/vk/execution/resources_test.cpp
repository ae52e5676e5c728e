// The registry of native resources, driven directly: identities, publication,
// release, retirement, the constant-version pair cache and the semantic
// format table. Images are plain records here; no device is needed.

#include "runtime/vk/execution/resources.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ir/stream/resource_lease.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using testing::thrown_text;

// Publishes, resolves, releases and sweeps records in a Resources registry and checks each refusal
// by its text. An entry stays wanted while a lease on its identity lives or while its retained
// flag is set; dropping the lease removes nothing until a sweep reaches the entry. Each
// publication runs a short sweep first, so the order of dropping leases and publishing decides
// which entries are left. The registry accepts identities of one session only, and this constant
// is the one the fixture fixes. The later tests cover constant versions, the semantic format
// mapping, and copying and moving a record.
constexpr std::uint64_t kDomain = 0x5E55;

}  // namespace

// Where the retirement sweep will look next.
struct ResourcesTestAccess {
  // Needs an entry in the registry, since begin() of an empty one can't be dereferenced.
  static std::uint64_t cursor_identity(const Resources& resources) {
    // A cursor at the end stands for the first entry, because the sweep goes round.
    const auto cursor = resources.cursor_ == resources.registry_.end() ? resources.registry_.begin() : resources.cursor_;
    return cursor->first.identity;
  }
};

namespace {

// The third field, the generation, is fixed at 1, so identities made here differ only by id,
// revision and kind.
NativeResourceIdentity identity(std::uint64_t id, std::uint64_t revision = 1,
                                ir::ResourceKind kind = ir::ResourceKind::Buffer) {
  return {kDomain, id, 1, revision, kind};
}

// A record with no Vulkan handles behind it. The three mip levels and 12288 bytes are figures that
// a later test finds again in the published description.
std::shared_ptr<vk::ImageResource> bgra_image(std::uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT) {
  auto image = std::make_shared<vk::ImageResource>();
  image->description.width = 64;
  image->description.height = 32;
  image->description.format = VK_FORMAT_B8G8R8A8_UNORM;
  image->description.usage = usage;
  image->mip_levels = 3;
  image->allocation_bytes = 12288;
  return image;
}

class ResourcesTest : public ::testing::Test {
 protected:
  // Fixes the session before anything is published, as identities are checked against it.
  ResourcesTest() { resources.check_resource_session(kDomain); }

  // Publishes a record kept wanted by a lease the test holds.
  std::shared_ptr<ResourceLease> publish(const NativeResourceIdentity& id) {
    // The record only watches the lease, so the caller has to keep the returned pointer. If it is
    // thrown away, the entry is unwanted as soon as the call ends and the next publication may
    // remove it.
    auto lease = make_resource_lease(id);
    NativeResourceRecord record;
    record.description.resource = id;
    record.source = lease;
    // Both the storage and its buffer are filled in, so the entry can serve resident_buffer as
    // well as resident_storage_lease.
    record.storage = std::make_shared<NativeBufferVersion>();
    record.storage->buffer = std::make_shared<vk::PrimitiveRenderer::Buffer>();
    resources.publish_native_resource(std::move(record));
    return lease;
  }

  // Publishes `image` as the record of `id`, kept wanted by a lease the test
  // holds.
  std::shared_ptr<ResourceLease> publish_image_record(const NativeResourceIdentity& id,
                                                      std::shared_ptr<vk::ImageResource> image) {
    auto lease = make_resource_lease(id);
    NativeResourceRecord record;
    record.description.resource = id;
    record.source = lease;
    // This record owns the image. An image given to publish_image is only watched, and its entry
    // ends with the outside owner.
    record.image = std::move(image);
    resources.publish_native_resource(std::move(record));
    return lease;
  }

  // Declared before resources, which is built on it, so the renderer is destroyed last.
  vk::PrimitiveRenderer renderer;
  Resources resources{renderer};
};

TEST_F(ResourcesTest, IncompleteForeignOrOutOfRangeIdentitiesAreInvalidDomains) {
  // The lease is dropped at once, which doesn't matter here: the identities below are refused for
  // their own fields, whether or not an entry matches.
  publish(identity(1));
  // Each row spoils one field of the valid identity: a zero session, id, generation or version, a
  // kind out of range, and another session.
  const NativeResourceIdentity cases[] = {
      {0, 1, 1, 1, ir::ResourceKind::Buffer},
      {kDomain, 0, 1, 1, ir::ResourceKind::Buffer},
      {kDomain, 1, 0, 1, ir::ResourceKind::Buffer},
      {kDomain, 1, 1, 0, ir::ResourceKind::Buffer},
      {kDomain, 1, 1, 1, static_cast<ir::ResourceKind>(6)},
      {kDomain + 1, 1, 1, 1, ir::ResourceKind::Buffer},
  };
  for (const NativeResourceIdentity& id : cases) {
    // Passing true admits superseded revisions, and still none of these gets through.
    EXPECT_EQ(thrown_text([&] { resources.resolve_native_resource(id, true); }), "Invalid native resource domain");
  }
  EXPECT_EQ(thrown_text([&] { resources.resident_buffer({}); }), "Invalid native resource domain");
}

TEST_F(ResourcesTest, SupersededRevisionIsRetiredWhileItsSuccessorResolves) {
  auto first = publish(identity(1, 1));
  auto second = publish(identity(1, 2));
  // The lookup returns a reference to the stored record, so this marks revision 1 as superseded
  // inside the registry.
  resources.resolve_native_resource(identity(1, 1), false).current = false;
  EXPECT_EQ(thrown_text([&] { resources.resident_buffer(identity(1, 1)); }),
            "Retired native resource incarnation or revision");
  // With true the superseded entry is still reachable, though resident_buffer has just refused it.
  EXPECT_NO_THROW(resources.resolve_native_resource(identity(1, 1), true));
  EXPECT_NE(resources.resident_buffer(identity(1, 2)), nullptr);
  // An id that was never published gives the same text as a superseded one, so callers can't tell
  // the two apart.
  EXPECT_EQ(thrown_text([&] { resources.resident_buffer(identity(9)); }),
            "Retired native resource incarnation or revision");
}

TEST_F(ResourcesTest, PublicationRefusesDuplicatesUnwantedRecordsAndBadIdentities) {
  auto lease = publish(identity(1));
  EXPECT_EQ(thrown_text([&] { publish(identity(1)); }), "Native resource identity was already published");

  NativeResourceRecord orphan;
  orphan.description.resource = identity(2);
  // The temporary lease dies at the end of this statement. With retained left false, nothing wants
  // the record when it is published.
  orphan.source = make_resource_lease(identity(2));  // expired at once
  EXPECT_EQ(thrown_text([&] { resources.publish_native_resource(std::move(orphan)); }),
            "Native resource has no retained source incarnation");

  NativeResourceRecord foreign;
  foreign.description.resource = {kDomain + 1, 3, 1, 1, ir::ResourceKind::Buffer};
  // The retained flag stands in for a lease, so the foreign session is the only thing left to
  // refuse.
  foreign.retained = true;
  EXPECT_EQ(thrown_text([&] { resources.publish_native_resource(std::move(foreign)); }),
            "Invalid native resource creation identity");
  // Only the first publication counts; none of the three refused ones left an entry.
  EXPECT_EQ(resources.entry_count(), 1u);
}

TEST_F(ResourcesTest, SessionIsFixedOnceAndZeroIsRefused) {
  vk::PrimitiveRenderer other_renderer;
  Resources fresh(other_renderer);
  // Zero is refused even while no session is set, so it can't become the fixed value.
  EXPECT_EQ(thrown_text([&] { fresh.check_resource_session(0); }), "Native resource session mismatch");
  fresh.check_resource_session(4);
  EXPECT_NO_THROW(fresh.check_resource_session(4));
  EXPECT_EQ(thrown_text([&] { fresh.check_resource_session(5); }), "Native resource session mismatch");
  // The refused 5 didn't replace the 4.
  EXPECT_EQ(fresh.session_domain(), 4u);
}

TEST_F(ResourcesTest, PublishedImagesCountDownFromTheTopAndAreFoundAgain) {
  auto image = bgra_image(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  const NativeResourceIdentity first = resources.publish_image(image);
  EXPECT_EQ(first.session, kDomain);
  // ~1 is the second-highest 64-bit value and the next image gets ~2, one lower. The registry's
  // own ids thus start at the far end from the low ids used for other records here.
  EXPECT_EQ(first.identity, ~std::uint64_t{1});
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.kind, ir::ResourceKind::Image);

  // Publishing the same image again gives back its existing identity and adds no entry.
  const NativeResourceIdentity again = resources.publish_image(image);
  EXPECT_EQ(again.identity, first.identity);
  EXPECT_EQ(resources.entry_count(), 1u);

  // The temporary image dies right away, but its number has been used.
  const NativeResourceIdentity second = resources.publish_image(bgra_image());
  EXPECT_EQ(second.identity, ~std::uint64_t{2});

  const NativeResourceRecord& record = resources.resolve_native_resource(first, false);
  EXPECT_EQ(record.description.byte_extent, 12288u);
  EXPECT_EQ(record.description.image.mip_levels, 3u);
  // The Vulkan usage flags are translated into the registry's own semantic bits and not copied as
  // they are.
  EXPECT_EQ(record.description.image.usage, kSemanticUsageSampled | kSemanticUsageTransferDestination);
  EXPECT_EQ(resources.resolve_image_owner(first), image);

  // A null image gives an empty identity and doesn't throw.
  EXPECT_TRUE(ir::is_empty(resources.publish_image(nullptr)));
}

TEST_F(ResourcesTest, APublishedImageRetiresWithItsOwnerAndThenRefusesResolution) {
  auto image = bgra_image();
  const NativeResourceIdentity id = resources.publish_image(image);
  // The test held the only owning pointer. The entry is still in the registry, but resolving it
  // must now fail.
  image.reset();
  EXPECT_EQ(thrown_text([&] { resources.resolve_image_owner(id); }), "Native image owner has retired");
  // The argument is how many entries the sweep may visit; the cap is enough to cover a full
  // registry.
  resources.retire_native_resources(Resources::kEntryCap);
  EXPECT_EQ(resources.entry_count(), 0u);
}

// A stage that holds the image its draw names already keeps it, counted
// once; another image, an empty identity and a retired owner change it or
// refuse as resolution does.
TEST_F(ResourcesTest, RefreshingAStagesImageCountsItOnlyWhenItChanges) {
  auto owned = bgra_image();
  const auto lease = publish_image_record(identity(1, 1, ir::ResourceKind::Image), owned);
  auto published = bgra_image();
  const NativeResourceIdentity watched = resources.publish_image(published);

  // Plays the part of a stage's image slot and is passed by reference, so each call can compare it
  // with the image named and replace it.
  std::shared_ptr<vk::ImageResource> held;
  // True means that held was changed.
  EXPECT_TRUE(resources.refresh_image_owner(identity(1, 1, ir::ResourceKind::Image), held));
  EXPECT_EQ(held, owned);
  EXPECT_EQ(owned.use_count(), 3) << "the record's, the test's and the stage's";
  // A repeated draw with the same image must neither report a change nor touch the reference
  // count.
  for (int draw = 0; draw < 3; ++draw) {
    EXPECT_FALSE(resources.refresh_image_owner(identity(1, 1, ir::ResourceKind::Image), held));
  }
  EXPECT_EQ(owned.use_count(), 3);
  EXPECT_TRUE(resources.refresh_image_owner(watched, held));
  EXPECT_EQ(held, published);
  // Taking the other image released the stage's hold on the first, which leaves the record's and
  // the test's.
  EXPECT_EQ(owned.use_count(), 2);
  EXPECT_FALSE(resources.refresh_image_owner(watched, held));
  EXPECT_EQ(thrown_text([&] { resources.refresh_image_owner(identity(1, 2, ir::ResourceKind::Image), held); }),
            "Retired native resource incarnation or revision");
  EXPECT_EQ(held, published) << "a refusal leaves the stage as it was";
  // An empty identity clears the slot. That counts as a change once, and a second time there is
  // nothing left to clear.
  EXPECT_TRUE(resources.refresh_image_owner({}, held));
  EXPECT_EQ(held, nullptr);
  EXPECT_FALSE(resources.refresh_image_owner({}, held));
  // held was emptied above, so this drops the last owner. With the stage still holding the image,
  // the refusal below wouldn't come.
  published.reset();
  EXPECT_EQ(thrown_text([&] { resources.refresh_image_owner(watched, held); }), "Native image owner has retired");
}

TEST_F(ResourcesTest, EmptyIdentitiesGiveEmptyOwnersAndLeases) {
  // An empty identity is a valid way to ask for nothing here, while resident_buffer refuses it as
  // an invalid domain.
  EXPECT_EQ(resources.resolve_image_owner({}), nullptr);
  EXPECT_FALSE(resources.resident_storage_lease({}));
}

TEST_F(ResourcesTest, StorageLeasesCountTheirHolders) {
  auto lease = publish(identity(1));
  // A plain pointer that outlives the storage leases below. The registry's record still owns the
  // version, so reading its count after the block is valid.
  NativeBufferVersion* version = nullptr;
  {
    NativeStorageLease first = resources.resident_storage_lease(identity(1));
    NativeStorageLease second = resources.resident_storage_lease(identity(1));
    version = first.get();
    EXPECT_EQ(version->in_use.load(), 2u);
    // A move hands the count over: the total stays 2, and second no longer gives anything back
    // when it is destroyed.
    NativeStorageLease moved = std::move(second);
    EXPECT_EQ(version->in_use.load(), 2u);
  }
  EXPECT_EQ(version->in_use.load(), 0u);

  NativeResourceRecord plain;
  plain.description.resource = identity(2);
  // Keeps the record wanted without a lease. It has no storage, program or layout, so each typed
  // lookup must refuse it with its own text.
  plain.retained = true;
  resources.publish_native_resource(std::move(plain));
  EXPECT_EQ(thrown_text([&] { resources.resident_storage_lease(identity(2)); }),
            "Resource has no resident native storage lease");
  EXPECT_EQ(thrown_text([&] { resources.resident_buffer(identity(2)); }), "Resource is not a resident native buffer");
  EXPECT_EQ(thrown_text([&] { resources.linked_program(identity(2)); }), "Resource is not a linked native program");
  EXPECT_EQ(thrown_text([&] { resources.input_layout(identity(2)); }), "Resource is not a native input layout");
}

TEST_F(ResourcesTest, ReleaseErasesExactlyTheNamedEntry) {
  auto a = publish(identity(1));
  auto b = publish(identity(2));
  // Releasing an identity that isn't there does nothing and doesn't throw.
  resources.release_native_resource(identity(7));
  EXPECT_EQ(resources.entry_count(), 2u);
  resources.release_native_resource(identity(1));
  EXPECT_EQ(resources.entry_count(), 1u);
  EXPECT_NE(resources.resident_buffer(identity(2)), nullptr);
}

// The entries found last are remembered in front of the map; whatever
// leaves the map, or comes back under the same identity, must be seen.
TEST_F(ResourcesTest, AResolvedIdentityIsFoundAgainOnlyWhileItsEntryLives) {
  const auto buffer_of = [&](std::uint64_t id) { return resources.resident_buffer(identity(id)); };
  // Compares the whole text, so a failure for another reason doesn't pass as retired.
  const auto retired = [&](std::uint64_t id) {
    return thrown_text([&] { buffer_of(id); }) == "Retired native resource incarnation or revision";
  };
  // More identities than the memory holds, each resolving to its own record
  // however the lookups interleave.
  std::vector<std::shared_ptr<ResourceLease>> leases;
  // Keeps the buffers alive beyond their records. No new buffer can then be given the address of
  // an old one, which is what makes the comparison after republishing identity 5 meaningful.
  std::vector<std::shared_ptr<vk::PrimitiveRenderer::Buffer>> buffers;
  for (std::uint64_t id = 1; id <= 64; ++id) {
    leases.push_back(publish(identity(id)));
    buffers.push_back(buffer_of(id));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t id = 1; id <= 64; ++id) {
      // 37 shares no factor with 64, so each round visits all 64 ids once in a scattered order.
      // Round 0 starts with 38 and 11, and each later round shifts the sequence by one.
      const std::uint64_t probe = (id * 37 + round) % 64 + 1;
      ASSERT_EQ(buffer_of(probe), buffers[probe - 1]) << probe;
    }
  }

  resources.release_native_resource(identity(5));
  EXPECT_TRUE(retired(5)) << "released";
  // Index 6 belongs to identity 7, since ids start at 1. Dropping the lease only makes the entry
  // unwanted; the full sweep on the next line removes it.
  leases[6].reset();
  resources.retire_native_resources(resources.entry_count());
  EXPECT_TRUE(retired(7)) << "retired by the sweep";
  // An entry that is still wanted must come through the sweep with the same buffer.
  EXPECT_EQ(buffer_of(8), buffers[7]);

  // The same identity published again is the new record, not the old one.
  auto again = publish(identity(5));
  EXPECT_NE(buffer_of(5), nullptr);
  EXPECT_NE(buffer_of(5), buffers[4]);

  // A superseded revision stops resolving, while its entry stays.
  resources.resolve_native_resource(identity(9), false).current = false;
  EXPECT_TRUE(retired(9));
  EXPECT_NO_THROW(resources.resolve_native_resource(identity(9), true));

  // Clears entries whose leases are still held too: identity 8 was wanted up to this point.
  resources.clear_resource_registry();
  EXPECT_TRUE(retired(8)) << "cleared";
}

TEST_F(ResourcesTest, ConstantVersionsAreKeptPerOwnerAndBlock) {
  // The arguments are an owner and two blocks. A block of 0 means none and gets version 0, so real
  // versions are never 0.
  const ConstantVersions first = resources.lookup_pair(1, 10, 0);
  EXPECT_NE(first.first, 0u);
  EXPECT_EQ(first.second, 0u);
  // Adding a second block later must leave the version of the first unchanged.
  const ConstantVersions same = resources.lookup_pair(1, 10, 20);
  EXPECT_EQ(same.first, first.first);
  EXPECT_NE(same.second, 0u);
  EXPECT_EQ(resources.lookup_pair(1, 10, 20).second, same.second);

  // The same blocks under another owner get new versions, so nothing is shared between owners.
  const ConstantVersions new_owner = resources.lookup_pair(2, 10, 20);
  EXPECT_NE(new_owner.first, first.first);
  EXPECT_NE(new_owner.second, same.second);
  EXPECT_NE(new_owner.first, new_owner.second);
}

TEST_F(ResourcesTest, ConstantVersionsStopWhenTheCounterIsSpent) {
  // Leaves room for a single version. The next lookup takes the highest 64-bit value, and one step
  // further would wrap to 0, which stands for no block.
  vk::PrimitiveRendererTestAccess::set_shader_constant_version(renderer, ~std::uint64_t{0} - 1);
  EXPECT_EQ(resources.lookup_pair(1, 10, 0).first, ~std::uint64_t{0});
  // Asks for a new block, since block 10 already has its version and wouldn't need the counter.
  EXPECT_EQ(thrown_text([&] { resources.lookup_pair(1, 11, 0); }), "Shader constant version exhausted");
}

TEST_F(ResourcesTest, PublicationRetiresAtMostEightDroppedEntriesAndIrRetirementAll) {
  std::vector<std::shared_ptr<ResourceLease>> leases;
  for (std::uint64_t id = 1; id <= 100; ++id) leases.push_back(publish(identity(id)));
  leases.clear();  // the IR drops its handles
  std::vector<std::shared_ptr<ResourceLease>> kept;
  std::size_t before = resources.entry_count();
  for (std::uint64_t id = 1000; id < 1005; ++id) {
    kept.push_back(publish(identity(id)));
    const std::size_t after = resources.entry_count();
    // Each publication adds one entry and removes eight: the first goes from 100 to 93, and 100 +
    // 1 - 93 = 8. After five rounds 65 are left, 60 of them dropped and 5 kept.
    EXPECT_EQ(before + 1 - after, 8u);
    before = after;
  }
  // The explicit sweep has no limit of eight, so all the dropped entries go and the five held ones
  // stay.
  resources.retire_native_resources(Resources::kEntryCap);
  EXPECT_EQ(resources.entry_count(), kept.size());
}

TEST_F(ResourcesTest, TheEntryCapHoldsWhileEveryEntryIsWanted) {
  std::vector<std::shared_ptr<ResourceLease>> leases;
  leases.reserve(Resources::kEntryCap);
  // Each lease is held, so the sweeps before these publications find nothing to remove and the
  // registry fills up to the cap.
  for (std::uint64_t id = 1; id <= Resources::kEntryCap; ++id) leases.push_back(publish(identity(id)));
  EXPECT_EQ(resources.entry_count(), Resources::kEntryCap);
  // A full registry of wanted entries has no room to make, so publication throws and the count
  // stays as it was.
  EXPECT_THROW(publish(identity(Resources::kEntryCap + 1)), std::bad_alloc);
  EXPECT_EQ(resources.entry_count(), Resources::kEntryCap);

  leases.clear();  // the bounded step before publication makes the room
  auto extra = publish(identity(Resources::kEntryCap + 1));
  // The bounded step frees its full number of entries and the new one takes one of those places.
  EXPECT_EQ(resources.entry_count(), Resources::kEntryCap - Resources::kRetireBeforePublication + 1);
  resources.clear_resource_registry();
}

TEST_F(ResourcesTest, AtTheCapAFullSweepRunsWhenTheBoundedStepFindsNothing) {
  std::vector<std::shared_ptr<ResourceLease>> leases;
  leases.reserve(Resources::kEntryCap);
  for (std::uint64_t id = 1; id <= Resources::kEntryCap; ++id) leases.push_back(publish(identity(id)));
  // Keep exactly the entries the bounded step visits next; drop the rest.
  const std::uint64_t next = ResourcesTestAccess::cursor_identity(resources);
  std::vector<std::shared_ptr<ResourceLease>> kept;
  for (std::uint64_t step = 0; step < Resources::kRetireBeforePublication; ++step) {
    // The ids run from 1 in key order, so identity n has its lease at index n - 1. The remainder
    // wraps past the highest id to the first, just as the sweep does.
    kept.push_back(leases[(next - 1 + step) % Resources::kEntryCap]);
  }
  leases.clear();
  auto extra = publish(identity(Resources::kEntryCap + 1));
  // The bounded step met only wanted entries and freed nothing. The full sweep then removed all
  // the others, which leaves the kept ones and the new record.
  EXPECT_EQ(resources.entry_count(), Resources::kRetireBeforePublication + 1);
  resources.clear_resource_registry();
  EXPECT_EQ(resources.entry_count(), 0u);
}

TEST_F(ResourcesTest, ProgramCompanionsLiveAsLongAsTheirCreator) {
  // Shared with the list below, so the lookup can be checked to return this very lease.
  auto creator_lease = make_resource_lease(identity(5, 1, ir::ResourceKind::Program));
  const std::shared_ptr<ResourceLease> lifetimes[] = {make_resource_lease(identity(4)), creator_lease};
  // The creator's lease is in the list, so what is refused is the null companion.
  EXPECT_EQ(thrown_text([&] {
              resources.publish_program_companion(identity(5, 1, ir::ResourceKind::Program), lifetimes, nullptr);
            }),
            "Invalid program companion publication");
  EXPECT_EQ(find_native_entry_by_key(identity(5, 1, ir::ResourceKind::Program), lifetimes), creator_lease);
  // The revision is part of the match, so a lease on revision 1 isn't found for revision 2.
  EXPECT_EQ(find_native_entry_by_key(identity(5, 2, ir::ResourceKind::Program), lifetimes), nullptr);
}

TEST_F(ResourcesTest, LiveImagesAreThoseHeldByAWantedEntry) {
  auto image = bgra_image();
  auto lease = publish_image_record(identity(1, 1, ir::ResourceKind::Image), image);
  EXPECT_TRUE(resources.holds_live_image(image.get()));
  EXPECT_FALSE(resources.holds_live_image(bgra_image().get()));
  // The image itself is still held by the test and no sweep has run. Losing the lease alone is
  // enough for the entry to stop counting as live.
  lease.reset();
  EXPECT_FALSE(resources.holds_live_image(image.get()));
}

// The alpha_one flag is part of the input because one Vulkan format can stand for two codes:
// B8G8R8A8 gives A8R8G8B8 with 0 and X8R8G8B8 with 1.
struct FormatCase {
  VkFormat format;
  std::uint8_t alpha_one;
  ir::ImageFormat code;
};

TEST(ImageSemanticFormat, MapsEveryDeclaredFormatAndRefusesOthers) {
  const FormatCase cases[] = {
      {VK_FORMAT_B8G8R8A8_UNORM, 0, ir::ImageFormat::A8R8G8B8}, {VK_FORMAT_B8G8R8A8_UNORM, 1, ir::ImageFormat::X8R8G8B8},
      {VK_FORMAT_R8G8_SNORM, 0, ir::ImageFormat::V8U8},         {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0, ir::ImageFormat::Dxt1},
      {VK_FORMAT_BC2_UNORM_BLOCK, 0, ir::ImageFormat::Dxt3},    {VK_FORMAT_BC3_UNORM_BLOCK, 0, ir::ImageFormat::Dxt5},
      {VK_FORMAT_D16_UNORM, 0, ir::ImageFormat::D16},           {VK_FORMAT_D24_UNORM_S8_UINT, 0, ir::ImageFormat::D24S8},
      {VK_FORMAT_D32_SFLOAT, 0, ir::ImageFormat::D32},
  };
  for (const FormatCase& entry : cases) {
    vk::ImageResource image;
    image.description.format = entry.format;
    image.description.alpha_one = entry.alpha_one;
    image.description.cube = 1;
    image.description.samples = 4;
    image.description.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const ir::ImageDescription semantic = image_semantic_format(&image);
    EXPECT_EQ(semantic.format, entry.code);
    EXPECT_EQ(semantic.image_type, ir::kImageTypeCube);
    EXPECT_EQ(semantic.sample_count, 4u);
    // Three Vulkan flags go in and three semantic bits come out, 8 + 4 + 2 = 0x0E.
    EXPECT_EQ(semantic.usage, 0x0E);
  }
  // No image gives the default description, with the same values a new record starts with.
  const ir::ImageDescription none = image_semantic_format(nullptr);
  EXPECT_EQ(none.mip_levels, 1u);
  EXPECT_EQ(none.usage, 0x19);
  EXPECT_EQ(none.sample_count, 1u);

  vk::ImageResource other;
  // Differs from the accepted B8G8R8A8 in channel order only, and has no code of its own, so it is
  // refused and not mapped to a near match.
  other.description.format = VK_FORMAT_R8G8B8A8_UNORM;
  EXPECT_EQ(thrown_text([&] { image_semantic_format(&other); }), "Native image has no declared semantic format");
}

TEST(NativeResourceRecord, StartsAsAnEmptyPlainSampledDescription) {
  const NativeResourceRecord record;
  EXPECT_EQ(record.description.image.mip_levels, 1u);
  EXPECT_EQ(record.description.image.usage, 0x19);
  EXPECT_EQ(record.description.image.sample_count, 1u);
  // Unset words are -1 and not 0, so they can't be mistaken for index 0.
  for (const std::int32_t word : record.description.program.receiver_normal_interface) EXPECT_EQ(word, -1);
  // A new record is current but not retained, so it can't be published until it is given a live
  // lease or the flag.
  EXPECT_FALSE(record.retained);
  EXPECT_TRUE(record.current);
}

TEST(NativeResourceRecord, CopySharesAndMoveTakesOver) {
  NativeResourceRecord source;
  source.description.resource = identity(3);
  source.description.program.definitions.resize(2);
  source.storage = std::make_shared<NativeBufferVersion>();
  source.attributes.resize(4);
  const NativeResourceRecord copy = source;
  EXPECT_EQ(copy.storage, source.storage);
  // The copy shares the one storage object, while its definitions are a vector of its own.
  EXPECT_EQ(source.storage.use_count(), 2);
  EXPECT_EQ(copy.description.program.definitions.size(), 2u);

  const NativeResourceRecord moved = std::move(source);
  EXPECT_EQ(moved.storage, copy.storage);
  // The move must leave the source without storage, attributes or definitions, so two records
  // never claim the same contents after it.
  EXPECT_EQ(source.storage, nullptr);
  EXPECT_TRUE(source.attributes.empty());
  EXPECT_TRUE(source.description.program.definitions.empty());
  // identity() is read from the description's resource, which the move carries along.
  EXPECT_EQ(moved.identity().identity, 3u);
}

}  // namespace
}  // namespace vorla::execution
