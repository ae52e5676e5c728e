#pragma once
// The native launcher handoff's fixture game, for the handoff's own tests
// and for the launcher tests whose Play reaches it: an executable image
// mapped in this process with the game's startup bytes at the game's RVAs,
// the stand-ins of the class library, engine, driver and resource modules,
// and a fresh application object in the image's data area (below 4 GiB, so
// that 32-bit words hold it). Installed, it is what the handoff sees in
// place of the process's executable and modules.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/launcher/executable_identity.h"
#include "runtime/launcher/native_handoff_state.h"
#include "tests/support/fixtures/engine_fixture.h"
#include "tests/support/fixtures/game_modules.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla::testing {

// The engine routine as the fixture game called it last.
struct EngineCall {
  int calls = 0;
  uintptr_t owner = 0;
  launcher::GameWord driver_item = 0;
  launcher::GameWord cpu_driver_id = 0;
  launcher::GameWord level = 0;
};

// Public: case tables change the fixture through plain functions.
class HandoffFixture {
 public:
  static constexpr uint32_t kImageSize = 0x157000;
  static constexpr uint32_t kDataRva = 0x140000;  // writable: the game objects live here
  static constexpr uint32_t kApplication = 0x140000;
  static constexpr uint32_t kFileObject = 0x141200;
  static constexpr char kFixtureDigest[] = "1111111111111111111111111111111111111111111111111111111111111111";

  HandoffFixture() { prepare(); }

  // Starts over: the first profile under the fixture's digest, its engine
  // routine leading to the recorder, the image mapped at full size, no
  // engine call recorded.
  void prepare();

  // Hands the handoff this fixture as its environment; uninstall() gives it
  // back its own and forgets the handoff.
  void install() const;
  static void uninstall();

  // The fixture executable with the profile's bytes in place, its import
  // slot of the class library, and a fresh application object.
  void map_image(uint32_t size);

  static EngineCall& engine_call();

  uintptr_t module_state_export() const;
  engine_fixture::ModuleState& module_state_record() const;
  uint32_t* file_object_variable() const;
  engine_fixture::ArchiveCall& archive_call() const;

  launcher::GameWord address(uint32_t rva) const { return static_cast<launcher::GameWord>(image_->address_of(rva)); }
  uintptr_t application() const { return image_->address_of(kApplication); }
  void put32(uint32_t rva, launcher::GameWord value);
  void put8(uint32_t rva, uint8_t value) { image_->base()[rva] = value; }
  launcher::GameWord get32(uint32_t rva) const;
  std::vector<uint8_t> bytes_at(uint32_t rva, size_t count) const {
    return {image_->base() + rva, image_->base() + rva + count};
  }
  // The code area of the image, where the four sites lie.
  std::vector<uint8_t> code_bytes() const { return bytes_at(0, 0x14000); }
  // Changes code bytes of the mapped image (read-only pages).
  void patch_code(uint32_t rva, std::vector<uint8_t> bytes) { image_->write(rva, bytes); }

  // Whether each of the four sites calls or jumps to its target, padded
  // with no-ops, and the rest of the hand-over bytes are still the game's;
  // a test failure names each site that is not.
  void expect_four_sites_armed() const;

  LoadedFixture engine_{fixture_game_file("e2mfc.dll")};
  LoadedFixture driver_{fixture_game_file("e2_d3d8_driver_mfc.dll")};
  LoadedFixture class_library_{fixture_game_file("mfc71.dll")};
  LoadedFixture resources_{fixture_game_file("rlmfc.dll")};
  std::string class_library_digest_ = fixture_file_digest("mfc71.dll");
  std::string resources_digest_ = fixture_file_digest("rlmfc.dll");
  std::string engine_digest_ = fixture_file_digest("e2mfc.dll");
  std::string driver_digest_ = fixture_file_digest("e2_d3d8_driver_mfc.dll");
  FixtureDigestTable digests_{{{GameModuleKind::EngineCore, engine_digest_.c_str(), "fixture-core"},
                               {GameModuleKind::Direct3DDriver, driver_digest_.c_str(), "fixture-driver"}}};
  launcher::LauncherHandoffProfile profile_{};
  std::vector<launcher::LauncherHandoffProfile> profiles_;
  launcher::ExecutableIdentity identity_{};
  launcher::HandoffTargets targets_{};
  std::unique_ptr<MappedImage> image_;
  launcher::HandoffEnvironment environment_{};
};

}  // namespace vorla::testing
