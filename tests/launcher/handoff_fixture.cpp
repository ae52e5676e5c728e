/*
 * Builds a game image inside the test process and the environment record through which the handoff
 * sees it. prepare() clears the recorded engine call, fills the profile, identity and targets,
 * then has map_image() copy the profile's bytes into an image and refill environment_. install()
 * hands over a pointer to that member, so the fixture has to outlive its use, up to uninstall(). A
 * call to the image's engine routine jumps to a recorder whose result sits in one global, shared
 * by all fixtures in the process.
 */
#include "tests/launcher/handoff_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "runtime/core/hooks/patch_transaction_testing.h"
#include "runtime/launcher/native_handoff_testing.h"
#include "tests/support/fixtures/pe_image_builder.h"

namespace vorla::testing {
namespace {

using launcher::GameWord;

EngineCall g_engine_call;

// Reached through machine code in the image, with no fixture object at hand, hence the global. The
// count goes up with each call while the arguments are overwritten, so only the last call's are
// kept. The fixed result 0x600D lets a caller's test recognise that the value came from here.
GameWord VORLA_GAME_THISCALL record_engine_routine(uintptr_t owner, GameWord item, GameWord cpu,
                                                   GameWord level) {
  g_engine_call = {g_engine_call.calls + 1, owner, item, cpu, level};
  return 0x600D;
}

// Where the sites lead in this process; never run here (x86-64), only
// compared byte for byte.
volatile int g_stand_in_calls = 0;
__attribute__((noinline)) void stand_in_startup_reached() { g_stand_in_calls = g_stand_in_calls + 1; }
__attribute__((noinline)) void stand_in_skipped_call() { g_stand_in_calls = g_stand_in_calls + 2; }
__attribute__((noinline)) void stand_in_dialog_routine() { g_stand_in_calls = g_stand_in_calls + 3; }
__attribute__((noinline)) void stand_in_handover() { g_stand_in_calls = g_stand_in_calls + 4; }

uintptr_t address_of(void (*function)()) { return reinterpret_cast<uintptr_t>(function); }

// "movabs rax, target; jmp rax", padded: the engine routine's first bytes in
// the fixture image lead to the recorder.
std::array<uint8_t, 16> engine_routine_stub() {
  std::array<uint8_t, 16> bytes{0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0, 0x90, 0x90, 0x90, 0x90};
  const uint64_t target = reinterpret_cast<uintptr_t>(&record_engine_routine);
  // The 8-byte address fills bytes 2 to 9, between the two opcode bytes of the movabs and the jump
  // at byte 10.
  std::memcpy(bytes.data() + 2, &target, sizeof target);
  return bytes;
}

template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

void HandoffFixture::prepare() {
  g_engine_call = {};
  // Copies the table's entry, so the changes below stay within the fixture.
  profile_ = launcher::handoff_profiles()[0];
  profile_.executable_sha256 = kFixtureDigest;
  profile_.engine_routine_bytes = engine_routine_stub();
  identity_ = {"fixture-identity", kFixtureDigest, 0, 0, 0};
  targets_ = {address_of(&stand_in_startup_reached), address_of(&stand_in_skipped_call),
              address_of(&stand_in_dialog_routine), address_of(&stand_in_handover)};
  // Also a copy, taken after the digest and the stub are in place; a later change to profile_ does
  // not reach profiles_ by itself.
  profiles_ = {profile_};
  map_image(kImageSize);
}

void HandoffFixture::install() const { launcher::set_handoff_environment_for_testing(&environment_); }

void HandoffFixture::uninstall() {
  launcher::set_handoff_environment_for_testing(nullptr);
  // install() sets no memory services; this clears any that a test put in place itself.
  set_patch_memory_services_for_testing(nullptr);
  launcher::reset_native_handoff_for_testing();
}

void HandoffFixture::map_image(uint32_t size) {
  PeImageBuilder builder(PeFormat::Native, size);
  const auto put = [&](uint32_t rva, std::vector<uint8_t> bytes) {
    // A piece that would run past the end is left out, so a test can map a shorter image that
    // lacks some sites. One that ends exactly at size is kept.
    if (rva + bytes.size() <= size) builder.put(rva, bytes);
  };
  put(profile_.startup_reached_rva, vec(profile_.startup_reached_bytes));
  put(profile_.skipped_call_rva, vec(profile_.skipped_call_bytes));
  put(profile_.dialog_routine_rva, vec(profile_.dialog_routine_bytes));
  put(profile_.handover_rva, vec(profile_.handover_bytes));
  put(profile_.engine_routine_rva, vec(profile_.engine_routine_bytes));
  const uintptr_t module_state = module_state_export();
  std::vector<uint8_t> slot(sizeof module_state);
  std::memcpy(slot.data(), &module_state, sizeof module_state);
  put(profile_.module_state_slot_rva, slot);

  // Drops the old image first; the assignment alone would construct the new mapping while the old
  // one still existed.
  image_.reset();
  image_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(targets_.startup_reached));
  if (!image_->ok()) return;
  DWORD previous = 0;
  // The data area has to be writable for put32() and put8(). At full size that is 0x157000 -
  // 0x140000 = 0x17000 bytes; the code pages before it keep their protection.
  if (size > kDataRva) VirtualProtect(image_->base() + kDataRva, size - kDataRva, PAGE_READWRITE, &previous);
  environment_ = {reinterpret_cast<uintptr_t>(image_->base()),
                  reinterpret_cast<uintptr_t>(image_->base()),
                  &identity_,
                  profiles_,
                  class_library_.handle(),
                  engine_.handle(),
                  driver_.handle(),
                  resources_.handle(),
                  class_library_digest_.c_str(),
                  resources_digest_.c_str(),
                  &targets_};
  // A shorter image has no data area to hold the objects. Otherwise the application object starts
  // with the address of its class table, and the module state and the file variable are pointed at
  // objects in this image, replacing addresses from an earlier mapping.
  if (size > kDataRva) {
    put32(kApplication, address(profile_.application_class_table_rva));
    module_state_record().application = address(kApplication);
    *file_object_variable() = address(kFileObject);
  }
}

EngineCall& HandoffFixture::engine_call() { return g_engine_call; }

uintptr_t HandoffFixture::module_state_export() const {
  return reinterpret_cast<uintptr_t>(
      reinterpret_cast<void*>(GetProcAddress(class_library_.handle(), MAKEINTRESOURCEA(1084))));
}

engine_fixture::ModuleState& HandoffFixture::module_state_record() const {
  return *reinterpret_cast<engine_fixture::ModuleState*>(
      reinterpret_cast<void*>(GetProcAddress(class_library_.handle(), engine_fixture::kModuleStateExport)));
}

uint32_t* HandoffFixture::file_object_variable() const {
  return reinterpret_cast<uint32_t*>(
      reinterpret_cast<void*>(GetProcAddress(resources_.handle(), "?File@@3PAVR_File@@A")));
}

engine_fixture::ArchiveCall& HandoffFixture::archive_call() const {
  return *reinterpret_cast<engine_fixture::ArchiveCall*>(
      reinterpret_cast<void*>(GetProcAddress(resources_.handle(), engine_fixture::kArchiveCallExport)));
}

void HandoffFixture::put32(uint32_t rva, GameWord value) { std::memcpy(image_->base() + rva, &value, 4); }

GameWord HandoffFixture::get32(uint32_t rva) const {
  GameWord value = 0;
  std::memcpy(&value, image_->base() + rva, 4);
  return value;
}

void HandoffFixture::expect_four_sites_armed() const {
  struct Site {
    uint32_t rva;
    uint8_t opcode;
    uintptr_t target;
    size_t length;
  };
  // The first two sites become calls, the last two jumps. The length is the whole overwritten
  // stretch: 9 leaves four no-ops after the 5-byte jump, 6 leaves one.
  const Site sites[] = {
      {profile_.startup_reached_rva, 0xE8, targets_.startup_reached, 5},
      {profile_.skipped_call_rva, 0xE8, targets_.skipped_call, 5},
      {profile_.dialog_routine_rva, 0xE9, targets_.dialog_routine, 9},
      {profile_.handover_rva, 0xE9, targets_.handover, 6},
  };
  for (const Site& site : sites) {
    const std::vector<uint8_t> bytes = bytes_at(site.rva, site.length);
    EXPECT_EQ(bytes[0], site.opcode) << std::hex << site.rva;
    int32_t displacement = 0;
    std::memcpy(&displacement, bytes.data() + 1, 4);
    // The displacement counts from the end of the 5-byte instruction. A site at 0x1000 with
    // displacement 0xFB leads to 0x1000 + 5 + 0xFB = 0x1100.
    EXPECT_EQ(image_->address_of(site.rva) + 5 + static_cast<intptr_t>(displacement), site.target);
    for (size_t i = 5; i < site.length; ++i) EXPECT_EQ(bytes[i], 0x90) << std::hex << site.rva << "+" << i;
  }
  // Vectors of different length are unequal, so this also requires handover_bytes to hold exactly
  // 6 + 45 = 51 bytes.
  EXPECT_EQ(bytes_at(profile_.handover_rva + 6, 45),
            std::vector<uint8_t>(profile_.handover_bytes.begin() + 6, profile_.handover_bytes.end()));
}

}  // namespace vorla::testing
