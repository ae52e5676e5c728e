// Digest gates: files, loaded modules, the table of known builds, and the
// normalisation of the executable's large-address-aware flag and checksum.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/core/hooks/module_digest.h"
#include "tests/support/fixtures/game_modules.h"
#include "tests/support/fixtures/oracle_sha256.h"
#include "tests/support/fixtures/pe_image.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::fixture_file_digest;
using testing::fixture_game_file;
using testing::LoadedFixture;
using testing::oracle_sha256;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Compares files on disk, loaded modules and rows of a build table with SHA-256 digests, and also
// compares executables after two header fields are put back to known values. Most tests write
// altered copies into their own scratch folder and take the expected digest from a fixture or from
// a separate oracle, so the code under test does not supply its own answers. The normalisation
// tests share small helpers that find PE fields by raw offset: one helper rewrites the fields, and
// another reads the values that should undo the rewrite.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The 32-bit value at offset 60 of the DOS header gives the position of the PE signature. The
// image must hold at least 64 bytes; memcpy keeps the read valid at any alignment.
uint32_t header_offset_of(const std::string& image) {
  uint32_t offset = 0;
  std::memcpy(&offset, image.data() + 60, 4);
  return offset;
}

TEST(FileDigest, ComparesTheFilesSha256IgnoringCase) {
  ScratchFolder folder;
  const auto file = folder / "abc.bin";
  write_file(file, "abc");
  // The published SHA-256 test vector of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string one_digit_off = digest;
  // Turns the final d into c, so the first 63 digits still agree and only a comparison that
  // reaches the last digit refuses it.
  one_digit_off[63] = 'c';

  struct Case {
    const char* name;
    const wchar_t* path;
    const char* expected;
    bool matches;
  };
  // The strings are named locals because the cases keep bare c_str() pointers; a temporary would
  // be gone before the loop reads them.
  const std::wstring path = file.wstring();
  const std::wstring missing = (folder / "missing.bin").wstring();
  const std::string upper_digest = upper(digest);
  // The short digest is a true prefix and the long one begins with the whole digest, so both agree
  // as far as they overlap and must be refused for their length.
  const std::string short_digest = digest.substr(0, 63);
  const std::string long_digest = digest + "0";
  const Case cases[] = {
      {"lower case", path.c_str(), digest.c_str(), true},
      {"upper case", path.c_str(), upper_digest.c_str(), true},
      {"one digit off", path.c_str(), one_digit_off.c_str(), false},
      {"63 digits", path.c_str(), short_digest.c_str(), false},
      {"65 digits", path.c_str(), long_digest.c_str(), false},
      {"missing file", missing.c_str(), digest.c_str(), false},
      {"null path", nullptr, digest.c_str(), false},
      {"null digest", path.c_str(), nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_digest_equals(c.path, c.expected), c.matches) << c.name;
}

TEST(FileDigest, HashesFilesLongerThanOneReadChunk) {
  ScratchFolder folder;
  // Three full blocks of 32768 bytes and a tail of 17, 98321 bytes in all, so the size is no
  // multiple of the block.
  std::string bytes(32768 * 3 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  write_file(folder / "long.bin", bytes);
  EXPECT_TRUE(file_digest_equals((folder / "long.bin").wstring().c_str(),
                                 oracle_sha256(bytes).c_str()));
  // Offset 65536 is the first byte of the third block, so the change is missed if only the start
  // of the file is hashed. The expected digest is taken from long.bin again because the buffer no
  // longer holds the original.
  bytes[32768 * 2] ^= 1;
  write_file(folder / "changed.bin", bytes);
  EXPECT_FALSE(file_digest_equals((folder / "changed.bin").wstring().c_str(),
                                  oracle_sha256(read_file(folder / "long.bin")).c_str()));
}

TEST(ModuleDigest, ChecksTheFileTheModuleWasLoadedFrom) {
  LoadedFixture core(fixture_game_file("e2mfc.dll"));
  const std::string digest = fixture_file_digest("e2mfc.dll");
  EXPECT_TRUE(module_file_digest_equals(core.handle(), digest.c_str()));
  EXPECT_TRUE(module_file_digest_equals(core.handle(), upper(digest).c_str()));
  EXPECT_FALSE(module_file_digest_equals(core.handle(),
                                         fixture_file_digest("e2_d3d8_driver_mfc.dll").c_str()));
}

TEST(ModuleDigest, AOneByteChangeToTheFileIsAnotherBuild) {
  ScratchFolder folder;
  std::string bytes = read_file(fixture_game_file("e2mfc.dll"));
  // Keeps the middle index valid and at 512 or beyond, away from the DOS header. Flipping one bit
  // there leaves the file size the same, so only the content tells the copies apart.
  ASSERT_GT(bytes.size(), 1024u);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(folder / "e2mfc.dll", bytes);
  LoadedFixture changed(folder / "e2mfc.dll");
  EXPECT_FALSE(module_file_digest_equals(changed.handle(), fixture_file_digest("e2mfc.dll").c_str()));
}

TEST(ModuleDigest, TheFirstRowOfTheKindWithTheModulesDigestNamesTheLayout) {
  LoadedFixture core(fixture_game_file("e2mfc.dll"));
  LoadedFixture driver(fixture_game_file("e2_d3d8_driver_mfc.dll"));
  const std::string core_digest = fixture_file_digest("e2mfc.dll");
  const std::string driver_digest = fixture_file_digest("e2_d3d8_driver_mfc.dll");
  const std::string other = std::string(64, '0');
  {
    // For the core module, row one has the right kind but another digest, row two the right digest
    // but another kind, and row three both, giving "core-first". Row four matches as well but
    // comes too late. The rows point into the digest strings above, which outlive the table.
    testing::FixtureDigestTable table({
        {GameModuleKind::EngineCore, other.c_str(), "core-other"},
        {GameModuleKind::Direct3DDriver, core_digest.c_str(), "driver-with-core-digest"},
        {GameModuleKind::EngineCore, core_digest.c_str(), "core-first"},
        {GameModuleKind::EngineCore, core_digest.c_str(), "core-second"},
        {GameModuleKind::Direct3DDriver, driver_digest.c_str(), "driver"},
    });
    EXPECT_STREQ(module_matches_digest(core.handle(), GameModuleKind::EngineCore), "core-first");
    EXPECT_STREQ(module_matches_digest(driver.handle(), GameModuleKind::Direct3DDriver), "driver");
    // The driver's digest is in the table, but under the other kind, so the digest alone is not
    // enough. A null module likewise gets a null answer.
    EXPECT_EQ(module_matches_digest(driver.handle(), GameModuleKind::EngineCore), nullptr);
    EXPECT_EQ(module_matches_digest(nullptr, GameModuleKind::EngineCore), nullptr);
  }
  // The game's own builds: the stand-ins are none of them.
  EXPECT_EQ(module_matches_digest(core.handle(), GameModuleKind::EngineCore), nullptr);
}

// The fixture executable rewritten as large-address-aware tools do: the flag
// toggled and the checksum changed.
std::string as_rewritten_by_a_tool(std::string image) {
  const uint32_t header = header_offset_of(image);
  // Offset 22 is the 4-byte signature plus 18 bytes into the file header, where the
  // characteristics start; bit 0x20 is the large-address-aware flag. XOR changes it whichever
  // state the fixture has.
  image[header + 22] ^= 0x20;
  const uint32_t checksum = 0x12345678;
  // The checksum lies 64 bytes into the optional header, which starts at 24, hence 88. The place
  // is the same in PE32 and PE32+.
  std::memcpy(image.data() + header + 88, &checksum, 4);
  return image;
}

// Reads the same two fields that the rewriting helper changes, with the flag reduced to 0 or 1.
// The image needs a valid header offset, since nothing is checked here.
FileIdentityNormalization identity_of(const std::string& image) {
  const uint32_t header = header_offset_of(image);
  FileIdentityNormalization values{};
  std::memcpy(&values.checksum, image.data() + header + 88, 4);
  values.large_address_aware = (static_cast<uint8_t>(image[header + 22]) & 0x20) ? 1 : 0;
  return values;
}

TEST(NormalizedDigest, AnExecutableDifferingOnlyInFlagAndChecksumIsTheSameBuild) {
  ScratchFolder folder;
  const std::string original = read_file(fixture_game_file("maxpayne2.exe"));
  const std::string digest = fixture_file_digest("maxpayne2.exe");
  // Taken from the original, not from the rewritten copy: these are the values that must be put
  // back before hashing to arrive at the original digest.
  const FileIdentityNormalization known = identity_of(original);
  const auto rewritten = folder / "maxpayne2.exe";
  write_file(rewritten, as_rewritten_by_a_tool(original));
  const std::wstring path = rewritten.wstring();

  // With null in place of the values the bytes are hashed as they stand, which shows that the
  // rewriting really changed the digest.
  EXPECT_FALSE(file_digest_matches(path.c_str(), digest.c_str(), nullptr));
  EXPECT_TRUE(file_digest_matches(path.c_str(), digest.c_str(), &known));
  EXPECT_TRUE(file_digest_matches(path.c_str(), upper(digest).c_str(), &known));
  // The original itself, normalised to its own values, is unchanged.
  EXPECT_TRUE(file_digest_matches(fixture_game_file("maxpayne2.exe").wstring().c_str(),
                                  digest.c_str(), &known));

  std::string patched = as_rewritten_by_a_tool(original);
  // This change lies outside the two normalised fields, so putting those back cannot hide it.
  patched[patched.size() / 2] ^= 0x01;
  write_file(folder / "patched.exe", patched);
  EXPECT_FALSE(file_digest_matches((folder / "patched.exe").wstring().c_str(), digest.c_str(), &known));
}

TEST(NormalizedDigest, RefusesFilesThatAreNotWellFormedImages) {
  using testing::PeFormat;
  using testing::PeImageBuilder;
  ScratchFolder folder;
  const auto image_of = [](PeFormat format) {
    PeImageBuilder builder(format, 0x1000);
    const auto& bytes = builder.bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  const uint32_t header = PeImageBuilder::kHeaderOffset;
  // Overwrites bytes in place: as many are removed as are inserted, so the offsets after them stay
  // valid. The image is passed by value, so the shared base images are not altered.
  const auto with = [](std::string image, size_t offset, const std::string& bytes) {
    image.replace(offset, bytes.size(), bytes);
    return image;
  };
  const auto u16 = [](uint16_t value) { return std::string(reinterpret_cast<char*>(&value), 2); };
  const auto u32 = [](uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); };
  const std::string pe32 = image_of(PeFormat::Pe32);
  const std::string pe32plus = image_of(PeFormat::Pe32Plus);

  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // The refused sizes sit one below the limit. A PE32 optional header with 16 directories takes 96
  // + 16 * 8 = 224 bytes, and a PE32+ one 112 + 128 = 240, so 223 and 239 fail. The last case
  // leaves the declared size alone and cuts the file one byte short of it.
  const Case cases[] = {
      {"PE32", pe32, true},
      {"PE32+", pe32plus, true},
      {"shorter than 64 bytes", pe32.substr(0, 63), false},
      {"no MZ", with(pe32, 0, "ZM"), false},
      {"header offset below 64", with(pe32, 60, u32(63)), false},
      {"header offset past the end", with(pe32, 60, u32(0x10000)), false},
      {"no PE signature", with(pe32, header, "PX"), false},
      {"signature not followed by zeros", with(pe32, header + 2, "\1"), false},
      {"unknown magic", with(pe32, header + 24, u16(0x107)), false},
      {"PE32 optional header of 223 bytes", with(pe32, header + 20, u16(223)), false},
      {"PE32+ optional header of 239 bytes", with(pe32plus, header + 20, u16(239)), false},
      {"optional header past the end", pe32.substr(0, header + 24 + 223), false},
  };
  for (const Case& c : cases) {
    const auto file = folder / "image.bin";
    write_file(file, c.bytes);
    const std::string digest = oracle_sha256(c.bytes);
    // Both built images carry checksum 0 and a clear flag.
    const FileIdentityNormalization own = identity_of(pe32);
    // The plain comparison must succeed first, so that a refusal on the next line comes from the
    // header checks and not from a badly written file or a wrong digest.
    ASSERT_TRUE(file_digest_equals(file.wstring().c_str(), digest.c_str())) << c.name;
    // Normalising to the values already present changes nothing, so a well-formed image keeps its
    // digest. The values come from the intact PE32 image because a damaged one may have no
    // readable header offset.
    EXPECT_EQ(file_digest_equals(file.wstring().c_str(), digest.c_str(), &own), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace vorla
