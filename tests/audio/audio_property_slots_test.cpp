/*
 * Drives the EAX property sets and the 3D setters against an engine with one 3D buffer, and checks
 * which record a call changes. Buffer and listener settings are held twice, as current and as
 * pending. An immediate set changes the current record at once; a deferred one, marked by the top
 * bit of an EAX property id or by kApplyDeferred, waits in the pending record until a commit, made
 * through EAX property 0 or commit_deferred_audio. A refused call must leave both records alone,
 * since anything left pending would take effect at the next commit.
 */
#include "runtime/audio/audio_property_slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/audio/source_mix.h"

#include "tests/audio/audio_engine_fixture.h"

namespace vorla::audio {
namespace {

using testing::EngineTest;
using testing::TestBuffer;

// The set is known but has no such property, or the property has no such access: reading property
// 0 gives this too. An unknown set has the separate code below.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);
constexpr HRESULT kSetNotFound = static_cast<HRESULT>(0x80070492);
constexpr GUID kForeignSet = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

bool same(const Vector3& a, const Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Support is a mask, 1 for get and 2 for set: property 0 is a commit and can just be set (2),
// property 1 can do both (3). The deferred bit 0x80000000 in the id changes nothing, so 0x80000001
// answers as 1 does.
TEST(EaxPropertySets, QuerySupport) {
  struct Case {
    const GUID* set;
    ULONG id;
    HRESULT result;
    ULONG support;
  };
  const Case cases[] = {
      {&kEaxBufferPropertySet, 0, S_OK, 2},
      {&kEaxBufferPropertySet, 1, S_OK, 3},
      {&kEaxBufferPropertySet, 0x80000001, S_OK, 3},
      {&kEaxListenerPropertySet, 0x80000000, S_OK, 2},
      {&kEaxListenerPropertySet, 1, S_OK, 3},
      {&kEaxBufferPropertySet, 2, kNotFound, 0},
      {&kEaxListenerPropertySet, 0x80000002, kNotFound, 0},
      {&kForeignSet, 1, kSetNotFound, 0},
  };
  for (const auto& c : cases) {
    // Starts as all ones, so the rows that expect 0 prove that a failed query writes its output.
    ULONG support = 0xFFFFFFFF;
    EXPECT_EQ(eax_query_support(*c.set, c.id, &support), c.result) << std::hex << c.set->Data1 << " " << c.id;
    EXPECT_EQ(support, c.support) << std::hex << c.set->Data1 << " " << c.id;
  }
  EXPECT_EQ(eax_query_support(kEaxBufferPropertySet, 1, nullptr), E_POINTER);
}

class PropertySlotsTest : public EngineTest {
 protected:
  // The base sets up engine_ first, as the buffer is made from it; TearDown releases them in the
  // reverse order.
  void SetUp() override {
    EngineTest::SetUp();
    buffer_ = std::make_unique<TestBuffer>(engine_, 1, 22050, kBufferCtrl3d);
  }
  void TearDown() override {
    buffer_.reset();
    EngineTest::TearDown();
  }
  Buffer& buffer() { return **buffer_; }
  HRESULT set_listener(ULONG id, const EaxListenerProperties& p, ULONG size = sizeof(EaxListenerProperties)) {
    return eax_set(buffer(), kEaxListenerPropertySet, id, nullptr, 0, &p, size);
  }

  std::unique_ptr<TestBuffer> buffer_;
};

TEST_F(PropertySlotsTest, GetCopiesTheCurrentRecord) {
  EaxListenerProperties listener{};
  ULONG returned = 99;
  EXPECT_EQ(eax_get(buffer(), kEaxListenerPropertySet, 1, nullptr, 0, &listener, sizeof(listener), &returned), S_OK);
  EXPECT_EQ(returned, 56u);
  EXPECT_TRUE(same_bytes(listener, default_eax_listener_properties()));

  EaxBufferProperties source{};
  // More room than the record needs is accepted, and the returned size is the 52 bytes of the
  // record, not the 64 offered. The deferred bit does not stop a read.
  EXPECT_EQ(eax_get(buffer(), kEaxBufferPropertySet, 0x80000001, nullptr, 0, &source, 64, &returned), S_OK);
  EXPECT_EQ(returned, 52u);
  EXPECT_EQ(source.occlusion_room_ratio, 1.5f);

  struct Case {
    const char* name;
    const GUID* set;
    ULONG id;
    ULONG instance_size;
    ULONG size;
    HRESULT result;
  };
  const Case cases[] = {
      {"listener into 40 bytes", &kEaxListenerPropertySet, 1, 0, 40, E_INVALIDARG},
      {"instance data", &kEaxListenerPropertySet, 1, 4, 56, E_INVALIDARG},
      {"property 0 has no get", &kEaxListenerPropertySet, 0, 0, 56, kNotFound},
      {"property 2", &kEaxBufferPropertySet, 2, 0, 52, kNotFound},
      {"foreign set", &kForeignSet, 1, 0, 56, kSetNotFound},
  };
  for (const auto& c : cases) {
    char bytes[64] = {};
    // Reset to 99 per row, so the 0 expected below shows that a failed get clears the count rather
    // than leaving it.
    returned = 99;
    EXPECT_EQ(eax_get(buffer(), *c.set, c.id, nullptr, c.instance_size, bytes, c.size, &returned), c.result)
        << c.name;
    EXPECT_EQ(returned, 0u) << c.name;
  }
}

TEST_F(PropertySlotsTest, InvalidEaxPayloadsAreRefusedAndChangeNothing) {
  EaxListenerProperties long_decay = default_eax_listener_properties();
  long_decay.decay_time = 25.0f;
  EaxBufferProperties loud = default_eax_buffer_properties();
  loud.direct = 1001;
  struct Case {
    const char* name;
    const GUID* set;
    ULONG id;
    const void* data;
    ULONG size;
    ULONG instance_size;
    HRESULT result;
    // Null where the row makes no claim about the log.
    const char* line;
  };
  const EaxListenerProperties good = default_eax_listener_properties();
  // The log gathers the lines of all rows and each is expected once, so no two rows may produce
  // the same text. The deferred id keeps the decay row distinct: with id 1 and 56 bytes its line
  // would equal that of the null listener and be counted twice.
  const Case cases[] = {
      {"listener of 52 bytes", &kEaxListenerPropertySet, 1, &good, 52, 0, E_INVALIDARG,
       "Audio: rejected invalid EAX payload guid=0306a6a8 property=0x00000001 bytes=52"},
      {"decay 25", &kEaxListenerPropertySet, 0x80000001, &long_decay, 56, 0, E_INVALIDARG,
       "Audio: rejected invalid EAX payload guid=0306a6a8 property=0x80000001 bytes=56"},
      {"null listener", &kEaxListenerPropertySet, 1, nullptr, 56, 0, E_INVALIDARG,
       "Audio: rejected invalid EAX payload guid=0306a6a8 property=0x00000001 bytes=56"},
      {"direct 1001", &kEaxBufferPropertySet, 1, &loud, 52, 0, E_INVALIDARG,
       "Audio: rejected invalid EAX payload guid=0306a6a7 property=0x00000001 bytes=52"},
      {"commit with data", &kEaxBufferPropertySet, 0, &loud, 52, 0, E_INVALIDARG, nullptr},
      {"instance data", &kEaxBufferPropertySet, 1, &loud, 52, 8, E_INVALIDARG, nullptr},
      {"foreign set", &kForeignSet, 1, &good, 56, 0, kSetNotFound,
       "Audio: unsupported EAX set guid=11111111 property=0x00000001 bytes=56"},
      {"property 7", &kEaxListenerPropertySet, 7, &good, 56, 0, kNotFound,
       "Audio: unsupported EAX set guid=0306a6a8 property=0x00000007 bytes=56"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eax_set(buffer(), *c.set, c.id, nullptr, c.instance_size, c.data, c.size), c.result) << c.name;
    if (c.line != nullptr) {
      EXPECT_EQ(log_.count(c.line), 1u) << c.name << "\n" << log_.text();
    }
  }
  std::lock_guard guard(engine_->lock);
  EXPECT_TRUE(same_bytes(engine_->eax_listener, default_eax_listener_properties()));
  EXPECT_TRUE(same_bytes(engine_->pending_eax_listener, default_eax_listener_properties()));
  EXPECT_FALSE(engine_->eax_enabled || engine_->eax_enable_pending || engine_->eax_listener_pending);
  EXPECT_EQ(buffer().pending_eax.direct, 0);
  EXPECT_FALSE(buffer().eax_active || buffer().eax_activation_pending || buffer().eax_pending);
  // The count covers accepted sets; refused ones do not add to it.
  EXPECT_EQ(engine_->property_updates, 0u);
}

TEST_F(PropertySlotsTest, DeferredListenerWaitsForTheCommit) {
  EaxListenerProperties hall = default_eax_listener_properties();
  hall.environment = 9;
  hall.room = -500;
  ASSERT_EQ(set_listener(0x80000001, hall), S_OK);
  // The second identical set counts as an update, but the line about the game enabling EAX is
  // logged just once.
  ASSERT_EQ(set_listener(0x80000001, hall), S_OK);
  EXPECT_EQ(log_.count("Audio: game enabled EAX; listener ALLPARAMETERS accepted (56 bytes, deferred=1)"), 1u);
  {
    std::lock_guard guard(engine_->lock);
    EXPECT_FALSE(engine_->eax_enabled);
    EXPECT_TRUE(engine_->eax_enable_pending);
    EXPECT_EQ(engine_->eax_listener.environment, 0u);
    EXPECT_EQ(engine_->property_updates, 2u);
  }
  // A deferred commit commits nothing.
  EXPECT_EQ(eax_set(buffer(), kEaxListenerPropertySet, 0x80000000, nullptr, 0, nullptr, 0), S_OK);
  EXPECT_EQ(engine_->eax_listener.environment, 0u);
  EXPECT_EQ(eax_set(buffer(), kEaxListenerPropertySet, 0, nullptr, 0, nullptr, 0), S_OK);
  std::lock_guard guard(engine_->lock);
  EXPECT_TRUE(engine_->eax_enabled);
  EXPECT_FALSE(engine_->eax_enable_pending || engine_->eax_listener_pending);
  EXPECT_TRUE(same_bytes(engine_->eax_listener, hall));
  // The commit reaches the reverb's applied record as well, not just the current listener.
  EXPECT_TRUE(same_bytes(engine_->reverb_applied, hall));
}

// The send is deferred along with the values: after the deferred set the buffer is neither active
// nor occluded, and the commit switches on both and counts one wet source.
TEST_F(PropertySlotsTest, BufferPropertiesActivateTheEnvironmentalSend) {
  EaxBufferProperties occluded = default_eax_buffer_properties();
  occluded.occlusion = -3000;
  ASSERT_EQ(eax_set(buffer(), kEaxBufferPropertySet, 0x80000001, nullptr, 0, &occluded, 52), S_OK);
  EXPECT_FALSE(buffer().eax_active);
  EXPECT_TRUE(buffer().eax_activation_pending);
  EXPECT_EQ(buffer().eax.occlusion, 0);
  commit_deferred_audio(*engine_);
  EXPECT_TRUE(buffer().eax_active);
  EXPECT_EQ(buffer().eax.occlusion, -3000);
  EXPECT_EQ(engine_->wet_sources, 1u);
  // An immediate set on an active source counts no second wet source.
  occluded.occlusion = -6000;
  ASSERT_EQ(eax_set(buffer(), kEaxBufferPropertySet, 1, nullptr, 0, &occluded, 52), S_OK);
  EXPECT_EQ(buffer().eax.occlusion, -6000);
  EXPECT_EQ(engine_->wet_sources, 1u);
  // One deferred and one immediate set make 2; the commit between them does not count.
  EXPECT_EQ(engine_->property_updates, 2u);
}

// Mixing the two modes must lose neither change. The immediate velocity may not drag the waiting
// position {1, 2, 3} with it, and the commit may not bring back the velocity from before {4, 5,
// 6}, so an immediate set has to outlast a commit of older pending values.
TEST_F(PropertySlotsTest, DeferredPositionAndImmediateVelocity) {
  ASSERT_EQ(set_buffer_3d(buffer(), kApplyDeferred, [](Ds3dBuffer& p) { p.position = {1, 2, 3}; }), S_OK);
  ASSERT_EQ(set_buffer_3d(buffer(), kApplyImmediate, [](Ds3dBuffer& p) { p.velocity = {4, 5, 6}; }), S_OK);
  Ds3dBuffer current = read_buffer_3d(buffer());
  EXPECT_TRUE(same(current.velocity, {4, 5, 6}));
  EXPECT_TRUE(same(current.position, {0, 0, 0}));
  commit_deferred_audio(*engine_);
  current = read_buffer_3d(buffer());
  EXPECT_TRUE(same(current.position, {1, 2, 3}));
  EXPECT_TRUE(same(current.velocity, {4, 5, 6}));
  EXPECT_FALSE(buffer().params_3d_pending);
}

TEST_F(PropertySlotsTest, RefusedSettersChangeNothing) {
  struct Case {
    const char* name;
    uint32_t apply;
    void (*change)(Ds3dBuffer&);
  };
  // The change in the first row is valid in itself, so the refusal comes from apply being 2. A
  // minimum of 2e9 is refused because the default maximum is 1e9.
  const Case cases[] = {
      {"apply 2", 2, [](Ds3dBuffer& p) { p.position = {1, 1, 1}; }},
      {"inside 200 outside 100", 0, [](Ds3dBuffer& p) { p.inside_cone_angle = 200; p.outside_cone_angle = 100; }},
      {"outside 400", 1, [](Ds3dBuffer& p) { p.outside_cone_angle = 400; }},
      {"minimum above the maximum", 0, [](Ds3dBuffer& p) { p.min_distance = 2e9f; }},
      {"cone volume 1", 1, [](Ds3dBuffer& p) { p.cone_outside_volume = 1; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_buffer_3d(buffer(), c.apply, c.change), E_INVALIDARG) << c.name;
    EXPECT_EQ(std::memcmp(&buffer().params_3d, &buffer().pending_params_3d, sizeof(Ds3dBuffer)), 0) << c.name;
    const Ds3dBuffer defaults = default_ds3d_buffer();
    EXPECT_EQ(std::memcmp(&buffer().params_3d, &defaults, sizeof(Ds3dBuffer)), 0) << c.name;
    EXPECT_FALSE(buffer().params_3d_pending) << c.name;
  }
  EXPECT_EQ(set_all_buffer_3d(buffer(), nullptr, 0), E_INVALIDARG);
  // The caller states the size in the record before a get: 60 is refused, 64 is accepted. On
  // success the old mode of 7 is overwritten with the buffer's own, still the default 0.
  Ds3dBuffer all = default_ds3d_buffer();
  all.size = 60;
  EXPECT_EQ(get_all_buffer_3d(buffer(), &all), E_INVALIDARG);
  EXPECT_EQ(get_all_buffer_3d(buffer(), nullptr), E_INVALIDARG);
  all.size = 64;
  all.mode = 7;
  EXPECT_EQ(get_all_buffer_3d(buffer(), &all), S_OK);
  EXPECT_EQ(all.mode, 0u);
}

TEST_F(PropertySlotsTest, ListenerSetters) {
  // Parallel front and top are refused at the deferred Set, not at the commit.
  EXPECT_EQ(set_listener_3d(*engine_, kApplyDeferred, [](Ds3dListener& l) {
              l.front = {0, 1, 0};
              l.top = {0, 2, 0};
            }),
            E_INVALIDARG);
  EXPECT_FALSE(engine_->listener_pending);
  EXPECT_EQ(set_listener_3d(*engine_, 2, [](Ds3dListener& l) { l.rolloff_factor = 2; }), E_INVALIDARG);
  // The same mix of modes as for the buffer: the distance factor stays 1 until the commit, while
  // the rolloff of 2 applies at once and survives it.
  EXPECT_EQ(set_listener_3d(*engine_, kApplyDeferred, [](Ds3dListener& l) { l.distance_factor = 0.3048f; }), S_OK);
  EXPECT_EQ(set_listener_3d(*engine_, kApplyImmediate, [](Ds3dListener& l) { l.rolloff_factor = 2; }), S_OK);
  EXPECT_EQ(read_listener_3d(*engine_).distance_factor, 1.0f);
  EXPECT_EQ(read_listener_3d(*engine_).rolloff_factor, 2.0f);
  commit_deferred_audio(*engine_);
  const Ds3dListener l = read_listener_3d(*engine_);
  EXPECT_EQ(l.distance_factor, 0.3048f);
  EXPECT_EQ(l.rolloff_factor, 2.0f);

  Ds3dListener all{};
  all.size = 60;
  EXPECT_EQ(get_all_listener_3d(*engine_, &all), E_INVALIDARG);
  all.size = 64;
  EXPECT_EQ(get_all_listener_3d(*engine_, &all), S_OK);
  EXPECT_EQ(all.rolloff_factor, 2.0f);
  // Starting from the defaults gives a valid size and orientation; a zeroed record would fail on
  // both.
  Ds3dListener given = default_ds3d_listener();
  given.position = {5, 0, 0};
  EXPECT_EQ(set_all_listener_3d(*engine_, &given, kApplyImmediate), S_OK);
  EXPECT_EQ(read_listener_3d(*engine_).position.x, 5.0f);
  EXPECT_EQ(set_all_listener_3d(*engine_, nullptr, kApplyImmediate), E_INVALIDARG);
}

}  // namespace
}  // namespace vorla::audio
