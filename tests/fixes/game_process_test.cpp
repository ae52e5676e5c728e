// The fixes' view of the game's process, answered by the fixture process:
// stand-in images by name, identity only for accepted pairs, decorated
// exports, refusals on request, and code memory below 4 GiB. Without a
// fixture the same calls reach the system (a real fixture DLL).

#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/module_image.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/fixtures/game_modules.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// Checks the process interface that the fixes use to find, identify, pin and patch game modules.
// While a FixtureGameProcess exists, game_process() answers from what the test registered with it,
// so each test creates the fixture before asking. The last test creates none and puts the same
// questions to the system about a real DLL. Both paths must agree on the interface's rules,
// because the fixes use the same calls in tests and in the game.
constexpr char kDigest[] = "9107267fd91d101782f00689431d2faaf7ec8e1984b1a37a189f9c26c09d4d72";
constexpr char kOtherDigest[] = "a034c3bdef659c35f17b4cd8153b53a9968c7d9f5ca534f083210514461b30b9";
constexpr char kDecorated[] = "?Answer@FixtureModule@@SAHXZ";

// A small image with a code section at 0x1000 and a read-only data section at 0x2000. The patch
// test relies on the byte at 0x1001 being 0x2A, so changing these bytes means changing its patch
// site too.
std::vector<uint8_t> engine_image() {
  PeImageBuilder builder(PeFormat::Native, 0x3000);
  builder.add_section(".text", 0x1000, 0x100, 0x60000020)
      .add_section(".rdata", 0x2000, 0x100, 0x40000040)
      .put(0x1000, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});
  return builder.bytes();
}

TEST(GameProcess, FixtureImagesAnswerByNameIdentityAndExports) {
  FixtureGameProcess fixture;
  const MappedImage engine(engine_image(), nullptr);
  ASSERT_TRUE(engine.ok());
  const ModuleHandle handle = fixture.add_module(L"e2mfc.dll", engine);
  fixture.accept_digest(handle, kDigest);
  fixture.accept_build(handle, GameModuleKind::EngineCore, "core-fixture");
  fixture.add_export(handle, kDecorated, engine.base() + 0x1000);

  GameProcess& process = game_process();
  // Module names match without regard to case, as they do on Windows; the digest given in capitals
  // below must match as well.
  EXPECT_EQ(process.module(L"E2MFC.DLL"), handle);
  EXPECT_EQ(process.module(L"e2_d3d8_driver_mfc.dll"), nullptr);
  EXPECT_TRUE(process.module_file_digest_equals(handle, kDigest));
  EXPECT_TRUE(process.module_file_digest_equals(handle, "9107267FD91D101782F00689431D2FAAF7EC8E1984B1A37A189F9C26C09D4D72"));
  EXPECT_FALSE(process.module_file_digest_equals(handle, kOtherDigest));
  EXPECT_STREQ(process.module_matches_digest(handle, GameModuleKind::EngineCore), "core-fixture");
  // A build is accepted for one kind of module only, so the same handle asked for as a driver
  // gives null.
  EXPECT_EQ(process.module_matches_digest(handle, GameModuleKind::Direct3DDriver), nullptr);
  EXPECT_EQ(process.find_export(handle, kDecorated), engine.base() + 0x1000);
  // Decorated names are compared whole: this one differs only in its parameter part and is not
  // found.
  EXPECT_EQ(process.find_export(handle, "?Answer@FixtureModule@@SAHH@Z"), nullptr);
  EXPECT_EQ(process.module_containing(engine.base() + 0x1005), handle);
  // The range is half open: the first address past the image belongs to no module.
  EXPECT_EQ(process.module_containing(engine.base() + engine.size()), nullptr);

  // The module opens and views as a loaded game module.
  LoadedModuleImage image;
  ASSERT_TRUE(open_loaded_module_image(image, process.module(L"e2mfc.dll")));
  EXPECT_EQ(image.size, engine.size());
  EXPECT_TRUE(module_image_view(image).has_value());
}

TEST(GameProcess, PinsAndProtectionFailOnRequest) {
  FixtureGameProcess fixture;
  const MappedImage engine(engine_image(), nullptr);
  ASSERT_TRUE(engine.ok());
  fixture.add_module(L"e2mfc.dll", engine);
  GameProcess& process = game_process();
  EXPECT_TRUE(process.pin_module_at(engine.base() + 0x1000));
  EXPECT_EQ(fixture.pins(), 1u);
  fixture.refuse_pins(true);
  // A refused pin is reported and not counted, so the number of pins stays at 1.
  EXPECT_FALSE(process.pin_module_at(engine.base() + 0x1000));
  EXPECT_EQ(fixture.pins(), 1u);

  // A refused protection change refuses the patch transaction too, and
  // leaves the code as it was.
  fixture.refuse_protection(true);
  // Expects 0x2A at the address and replaces it with 0x07, one byte long. The same site is used
  // for both attempts, so the refused one must leave it fit for another try.
  PatchSite site{engine.base() + 0x1001, {0x2A}, {0x07}, 1, 0};
  EXPECT_FALSE(apply_patch_transaction(&site, 1, "fixture"));
  EXPECT_EQ(engine.base()[0x1001], 0x2A);
  fixture.refuse_protection(false);
  EXPECT_TRUE(apply_patch_transaction(&site, 1, "fixture"));
  EXPECT_EQ(engine.base()[0x1001], 0x07);
}

TEST(GameProcess, CodeBlocksAndTheTestProgramFitGameWords) {
  FixtureGameProcess fixture;
  CodeBlock block(64);
  ASSERT_NE(block.data(), nullptr);
  EXPECT_EQ(block.size(), 64u);
  // The last byte is tested, not the first, so the whole block is known to fit in 4-byte words.
  EXPECT_TRUE(game_word_of(block.data() + 63).has_value()) << "trampoline above 4 GiB";
  CodeBlock second(32);
  ASSERT_NE(second.data(), nullptr);
  // Also requires the second block to lie above the first, so an allocator that handed out
  // addresses downwards would fail here.
  EXPECT_GE(second.data(), block.data() + 64);  // no overlap
  CodeBlock moved = std::move(second);
  // Moving passes on the ownership and leaves the source empty, so only one object refers to the
  // memory.
  EXPECT_EQ(second.data(), nullptr);
  EXPECT_NE(moved.data(), nullptr);
  // This program is linked below 4 GiB, so that its hooks fit game words.
  EXPECT_TRUE(game_word_of(reinterpret_cast<const void*>(&game_process)).has_value())
      << "test program loaded above 4 GiB";
}

TEST(GameProcess, WithoutAFixtureTheSystemAnswers) {
  const testing::LoadedFixture engine(testing::fixture_game_file("e2mfc.dll"));
  GameProcess& process = game_process();
  EXPECT_EQ(process.module(L"e2mfc.dll"), engine.handle());
  EXPECT_EQ(process.process_image(), GetModuleHandleW(nullptr));
  EXPECT_TRUE(process.module_file_digest_equals(engine.handle(),
                                                testing::fixture_file_digest("e2mfc.dll").c_str()));
  // The digest has to come from the file itself; the one the fixture tests register must not be
  // accepted here.
  EXPECT_FALSE(process.module_file_digest_equals(engine.handle(), kDigest));
  void* answer = process.find_export(engine.handle(), kDecorated);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(process.module_containing(answer), engine.handle());
  EXPECT_TRUE(process.pin_module_at(answer));  // stays loaded past FreeLibrary
  MemoryRegion region;
  // Committed image memory shows that the address lies in a mapped module, not in a private
  // allocation.
  ASSERT_TRUE(process.query_region(answer, region));
  EXPECT_EQ(region.state, static_cast<uint32_t>(MEM_COMMIT));
  EXPECT_EQ(region.type, static_cast<uint32_t>(MEM_IMAGE));

  CodeBlock block(16);
  ASSERT_NE(block.data(), nullptr);
  ASSERT_TRUE(process.query_region(block.data(), region));
  // Code blocks are writable and executable at once, so code can be written into them and run
  // without a protection change.
  EXPECT_EQ(region.protection, static_cast<uint32_t>(PAGE_EXECUTE_READWRITE));
}

}  // namespace
}  // namespace vorla::fixes
